#pragma once
// The host used without a display: a loopback-only HTTP bridge guarded by a random bearer token.
//   POST /invoke/{command}   JSON arguments in, the command's JSON answer out
//   GET  /events             the events as a server-sent event stream
//   GET  /scheme/{scheme}/{rest}  the custom URI schemes
//   GET  /                   the embedded front end (a placeholder page when none is set)
// The URL and the token are written to bridge.json (mode 0600) in the user-data folder; the log
// shows the URL only. Requests must name the bridge's own address in their Host header.
// One I/O thread, the host's main thread, serves every connection and runs the synchronous
// commands, so no client (idle, slow or reading a stream) holds a thread of its own.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/assets.h"
#include "startup/shell.h"

namespace quorlen::headless_host {

// One file of the embedded front end.
struct Asset {
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};
using AssetProvider = std::function<std::optional<Asset>(std::string_view path)>;

struct Options {
    std::uint16_t port = 0;  // 0: an ephemeral port
    // Bounds that keep any one client from holding the bridge.
    std::chrono::milliseconds header_timeout{10'000};  // a request head, from its first byte
    std::chrono::milliseconds idle_timeout{60'000};    // a kept-alive connection between requests
    std::size_t max_connections = 256;
    std::size_t max_connections_per_address = 128;
    std::size_t max_body_bytes = 64u * 1024 * 1024;
};

class HeadlessHost final : public startup::Host {
public:
    explicit HeadlessHost(Options options);
    ~HeadlessHost() override;

    // Serves the front end from `provider` (called with the request path, "/" included).
    void set_asset_provider(AssetProvider provider);

    int run(startup::Shell& shell, const std::function<Status()>& ready) override;

    // Platform services.
    Status open_url(const std::string& url) override;
    // Without a window to ask in, a save goes to the user's download folder under the
    // suggested file name, numbered when that name is taken.
    Result<std::optional<std::string>> pick_save_file(const std::string& title, const std::string& suggested_name,
                                                      const std::vector<FileFilter>& filters) override;
    // No window to paint: the requested look is kept for window_theme() and the front end.
    Status set_window_theme(std::optional<bool> dark) override;
    std::optional<bool> window_theme() const;
    // No dialog to ask in: an open dialog answers the path named by QUORLEN_HEADLESS_OPEN_FILE
    // (scripted use of the bridge), else it fails.
    Result<std::optional<std::string>> pick_file(const std::string& title, const std::vector<FileFilter>& filters) override;
    void request_exit() override;

    // Set once the bridge listens.
    std::string url() const;
    std::filesystem::path bridge_file() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Serves the embedded front end: each page with the content-security policy built from
// `configured_policy` and the page's script hashes; text files are labelled UTF-8.
AssetProvider front_end_assets(const config::AssetProvider& assets, std::string configured_policy);

// Constant-time comparison of a presented Authorization header with "Bearer {token}".
bool bearer_matches(std::string_view header, std::string_view token);

}  // namespace quorlen::headless_host
