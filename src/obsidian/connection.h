#pragma once
// The connection to the Obsidian Local REST API plug-in: always HTTPS on 127.0.0.1 at the
// configured port, with the API key as bearer token, and the key's place in the credential store.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "settings/settings.h"

namespace quorlen::net {
class HttpClient;
}

namespace quorlen::obsidian {

// The credential-store entry (service "quorlen") that holds the API key: the one the settings
// file layer also keeps it in, so that every settings save leaves it in place.
inline constexpr const char* kApiKeyAccount = settings::kObsidianApiKeyAccount;

// The key to use: the credential entry when it exists, else the record's field as settings.json
// supplied it, else empty. A failure to read the entry counts as no entry.
std::string stored_api_key(const std::string& record_key);

// Writes the key into its entry; an empty key removes the entry.
Status store_api_key(const std::string& key);

struct HttpAnswer {
    int status = 0;
    std::string body;
};

// One client for one operation: loopback only, the plug-in's self-signed certificate accepted,
// 5 seconds per request.
class ObsidianClient {
public:
    static Result<ObsidianClient> create(std::uint16_t port, std::string api_key);
    ObsidianClient(ObsidianClient&&) noexcept;
    ObsidianClient& operator=(ObsidianClient&&) noexcept;
    ~ObsidianClient();

    // The answer, or the transport error text when no answer arrived.
    Result<HttpAnswer> get(const std::string& path);
    Result<HttpAnswer> put(const std::string& path, const std::string& body, const std::string& content_type);
    Result<HttpAnswer> post(const std::string& path);

private:
    ObsidianClient() = default;
    Result<HttpAnswer> send(std::string method, const std::string& path, std::string body,
                            const std::string& content_type);

    std::shared_ptr<net::HttpClient> client_;
    std::string base_url_;
    std::string api_key_;
};

// True when the plug-in answers GET / with 200 or 204; false for any other answer or none.
Result<bool> obsidian_probe(const std::string& api_key, std::uint16_t port);

// PUT /vault/{path} with the note text; 200, 201 and 204 succeed.
Status obsidian_put_note(ObsidianClient& client, const std::string& vault_path, const std::string& text);
// POST /open/{path}; the outcome is ignored.
void obsidian_open_note(ObsidianClient& client, const std::string& vault_path);

}  // namespace quorlen::obsidian
