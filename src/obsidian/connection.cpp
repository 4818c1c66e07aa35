/*
 * Keeps the plug-in's API key in the credential store and sends HTTPS requests to the plug-in on
 * the loopback address. An ObsidianClient comes from create, which fixes the address and key; get,
 * put and post then all pass through send, which adds the bearer header and turns transport
 * failures into error text. An HTTP status of whatever value counts as an answer, and the free
 * functions below decide which ones mean success.
 */
#include "obsidian/connection.h"

#include "keyring_store/credential_store.h"
#include "net/http_client.h"
#include "obsidian/note.h"

namespace quorlen::obsidian {

namespace {
constexpr std::chrono::seconds kTimeout{5};

// The length 3 is given because the set includes a NUL, at which a view built from the bare
// literal would end.
bool is_header_safe(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}
}  // namespace

std::string stored_api_key(const std::string& record_key) {
    auto entry = keyring_store::credential_store().get(keyring_store::kService, kApiKeyAccount);
    // Two layers are unwrapped: the outer one says whether the read worked, the inner one whether
    // an entry exists.
    if (entry && *entry) return **entry;
    return record_key;
}

Status store_api_key(const std::string& key) {
    auto& store = keyring_store::credential_store();
    // Removing the entry, rather than storing an empty one, lets stored_api_key fall through to
    // the record's field.
    if (key.empty()) {
        QCHECK(store.remove(keyring_store::kService, kApiKeyAccount));
        return {};
    }
    return store.set(keyring_store::kService, kApiKeyAccount, key);
}

Result<ObsidianClient> ObsidianClient::create(std::uint16_t port, std::string api_key) {
    net::ClientOptions options;
    options.total_timeout = kTimeout;
    options.connect_timeout = kTimeout;
    // The plug-in serves a certificate it made itself; it is only ever reached on this machine.
    options.accept_loopback_self_signed = true;
    auto client = net::HttpClient::create(options);
    if (!client) return fail("HTTPS client could not be created: " + client.error().text());
    ObsidianClient c;
    c.client_ = std::move(*client);
    // The host is fixed here and callers choose only the port, which keeps the acceptance of
    // self-signed certificates to this machine.
    c.base_url_ = "https://127.0.0.1:" + std::to_string(port);
    c.api_key_ = std::move(api_key);
    return c;
}

// Defaulted here because the header only forward-declares net::HttpClient. Declaring the moves
// also removes the implicit copies, so a client can be moved but not copied.
ObsidianClient::ObsidianClient(ObsidianClient&&) noexcept = default;
ObsidianClient& ObsidianClient::operator=(ObsidianClient&&) noexcept = default;
ObsidianClient::~ObsidianClient() = default;

Result<HttpAnswer> ObsidianClient::send(std::string method, const std::string& path, std::string body,
                                        const std::string& content_type) {
    // A key that would break the header line is never sent.
    if (!is_header_safe(api_key_)) return fail("API key contains a line break");
    net::Request request;
    request.method = std::move(method);
    request.url = base_url_ + path;
    request.headers.emplace_back("Authorization", "Bearer " + api_key_);
    // GET and POST pass an empty type and so carry no Content-Type header.
    if (!content_type.empty()) request.headers.emplace_back("Content-Type", content_type);
    request.body = std::move(body);
    auto response = client_->send(std::move(request));
    if (!response) return fail(response.error().text());
    auto text = response->read_text();
    // A body that cannot be read fails the whole call, even though a status had already arrived.
    if (!text) return fail(text.error().text());
    return HttpAnswer{response->status(), std::move(*text)};
}

Result<HttpAnswer> ObsidianClient::get(const std::string& path) { return send("GET", path, {}, {}); }

Result<HttpAnswer> ObsidianClient::put(const std::string& path, const std::string& body,
                                       const std::string& content_type) {
    return send("PUT", path, body, content_type);
}

Result<HttpAnswer> ObsidianClient::post(const std::string& path) { return send("POST", path, {}, {}); }

Result<bool> obsidian_probe(const std::string& api_key, std::uint16_t port) {
    // Failure to create the client is the one error passed on. Later failures give false,
    // including a key with a line break, which send refuses.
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
    // The plug-in's own body text is added, so the user sees its reason for refusing.
    return fail("Obsidian returned " + std::to_string(answer->status) + ": " + answer->body);
}

void obsidian_open_note(ObsidianClient& client, const std::string& vault_path) {
    // The path is encoded here too, so callers pass the same plain path as to obsidian_put_note. A
    // path that cannot be encoded ends the call quietly, since opening the note is an extra after
    // the write.
    auto url_path = obsidian_note_path(vault_path);
    if (!url_path) return;
    (void)client.post("/open/" + *url_path);
}

}  // namespace quorlen::obsidian
