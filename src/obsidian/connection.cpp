#include "obsidian/connection.h"

#include <httplib.h>

#include "keyring_store/credential_store.h"
#include "obsidian/note.h"

namespace quorlen::obsidian {

namespace {
constexpr time_t kTimeoutSeconds = 5;

bool is_header_safe(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Result<HttpAnswer> answer_of(httplib::Result&& res) {
    if (!res) return fail(httplib::to_string(res.error()));
    return HttpAnswer{res->status, res->body};
}
}  // namespace

std::string stored_api_key(const std::string& record_key) {
    auto entry = keyring_store::credential_store().get(keyring_store::kService, kApiKeyAccount);
    if (entry && *entry) return **entry;
    return record_key;
}

Status store_api_key(const std::string& key) {
    auto& store = keyring_store::credential_store();
    if (key.empty()) {
        QCHECK(store.remove(keyring_store::kService, kApiKeyAccount));
        return {};
    }
    return store.set(keyring_store::kService, kApiKeyAccount, key);
}

Result<ObsidianClient> ObsidianClient::create(std::uint16_t port, std::string api_key) {
    ObsidianClient c;
    c.client_ = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
    if (!c.client_->is_valid()) return fail("SSL client could not be created");
    c.client_->enable_server_certificate_verification(false);
    c.client_->set_connection_timeout(kTimeoutSeconds);
    c.client_->set_read_timeout(kTimeoutSeconds);
    c.client_->set_write_timeout(kTimeoutSeconds);
    c.client_->set_follow_location(false);
    c.api_key_ = std::move(api_key);
    return c;
}

ObsidianClient::ObsidianClient(ObsidianClient&&) noexcept = default;
ObsidianClient& ObsidianClient::operator=(ObsidianClient&&) noexcept = default;
ObsidianClient::~ObsidianClient() = default;

Result<HttpAnswer> ObsidianClient::get(const std::string& path) {
    // A key that would break the header line is never sent.
    if (!is_header_safe(api_key_)) return fail("API key contains a line break");
    return answer_of(client_->Get(path, httplib::Headers{{"Authorization", "Bearer " + api_key_}}));
}

Result<HttpAnswer> ObsidianClient::put(const std::string& path, const std::string& body,
                                       const std::string& content_type) {
    if (!is_header_safe(api_key_)) return fail("API key contains a line break");
    return answer_of(client_->Put(path, httplib::Headers{{"Authorization", "Bearer " + api_key_}}, body, content_type));
}

Result<HttpAnswer> ObsidianClient::post(const std::string& path) {
    if (!is_header_safe(api_key_)) return fail("API key contains a line break");
    return answer_of(client_->Post(path, httplib::Headers{{"Authorization", "Bearer " + api_key_}}));
}

Result<bool> obsidian_probe(const std::string& api_key, std::uint16_t port) {
    auto client = QTRY(ObsidianClient::create(port, api_key));
    auto answer = client.get("/");
    if (!answer) return false;
    return answer->status == 200 || answer->status == 204;
}

Status obsidian_put_note(ObsidianClient& client, const std::string& vault_path, const std::string& text) {
    auto url_path = QTRY(obsidian_note_path(vault_path));
    auto answer = client.put("/vault/" + url_path, text, "text/markdown");
    if (!answer) return fail("Obsidian request failed: " + answer.error());
    if (answer->status == 200 || answer->status == 201 || answer->status == 204) return {};
    return fail("Obsidian returned " + std::to_string(answer->status) + ": " + answer->body);
}

void obsidian_open_note(ObsidianClient& client, const std::string& vault_path) {
    auto url_path = obsidian_note_path(vault_path);
    if (!url_path) return;
    (void)client.post("/open/" + *url_path);
}

}  // namespace quorlen::obsidian
