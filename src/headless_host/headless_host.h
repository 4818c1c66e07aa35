#pragma once
// The host used without a display: a loopback-only HTTP bridge guarded by a random bearer token.
//   POST /invoke/{command}   JSON arguments in, the command's JSON answer out
//   GET  /events             the events as a server-sent event stream
//   GET  /scheme/{scheme}/{rest}  the custom URI schemes
//   GET  /                   the embedded front end (a placeholder page until one is built in)
// The URL and the token are written to bridge.json (mode 0600) in the user-data folder; the log
// shows the URL only.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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
    void request_exit() override;

    // Set once the bridge listens.
    std::string url() const;
    std::filesystem::path bridge_file() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Constant-time comparison of a presented Authorization header with "Bearer {token}".
bool bearer_matches(std::string_view header, std::string_view token);

}  // namespace quorlen::headless_host
