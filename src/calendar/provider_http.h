#pragma once
// What the calendar sends to the providers: their base addresses, form and URL encoding, one
// request per newly made HTTP client, and the Google client registration the program ships.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "net/url_encoding.h"

namespace quorlen::calendar {

// The access the program asks of a Microsoft account, at sign-in and at every token refresh.
inline constexpr const char* kMicrosoftScope = "Calendars.ReadWrite offline_access";

// The providers' published bases, or every one of them replaced by the loopback stand-in
// (accounts.h); the paths stay, so one peer can play both providers.
struct Endpoints {
    std::string google_accounts;  // consent page
    std::string google_oauth;     // token endpoint
    std::string google_api;       // Calendar API v3 and user info
    std::string microsoft_login;  // identity platform
    std::string microsoft_graph;  // Graph v1.0
};
Endpoints endpoints();

using Fields = std::vector<std::pair<std::string, std::string>>;

using net::percent_encode_component;
// name=value pairs joined by "&", both sides encoded as above.
std::string form_encode(const Fields& fields);
// RFC 4648 section 5 without padding.
std::string base64url_no_pad(const unsigned char* bytes, std::size_t size);
// base64url_no_pad of the SHA-256 digest of the text's bytes.
std::string sha256_base64url(std::string_view text);

struct HttpAnswer {
    int status = 0;
    std::string body;
};
// One request from a newly made client with the client's default settings. The error is the
// HTTP client's own text (it never holds the address or a header value).
Result<HttpAnswer> http_send(std::string method, std::string url, std::vector<std::pair<std::string, std::string>> headers,
                             std::string body = {});
Result<HttpAnswer> http_post_form(const std::string& url, const Fields& fields);
Result<HttpAnswer> http_get_bearer(const std::string& url, const std::string& access_token);

// The installed application's own Google OAuth client, read from
// resources/google_oauth_client.json beside the program (never from settings.json).
struct GoogleClient {
    std::string client_id;
    std::string client_secret;
};
Result<GoogleClient> google_client();
// Tests install their own registration; nullopt goes back to the shipped file.
void install_google_client(std::optional<GoogleClient> client);

}  // namespace quorlen::calendar
