/*
 * Encodes form bodies and digests, sends single requests and loads the Google client registration.
 * http_post_form and http_get_bearer both go through http_send, which makes a client, sends the
 * request and reads the whole body, turning a failure of any of these steps into an error text.
 * The status is passed on unjudged, so callers must look at it or at the body. The only shared
 * state is the installed registration, guarded by g_client_mutex.
 */
#include "calendar/provider_http.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "calendar/accounts.h"
#include "core/base64.h"
#include "core/crypto.h"
#include "net/http_client.h"

namespace quorlen::calendar {

Endpoints endpoints() {
    // The values follow the field order of Endpoints; reordering the fields there would silently
    // send requests to the wrong host.
    if (auto base = api_base_override()) return {*base, *base, *base, *base, *base};
    return {"https://accounts.google.com", "https://oauth2.googleapis.com", "https://www.googleapis.com",
            "https://login.microsoftonline.com", "https://graph.microsoft.com"};
}

std::string form_encode(const Fields& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        // `out` is empty only before the first pair, since each pair adds at least its "=": a=1
        // and an empty b give "a=1&b=".
        if (!out.empty()) out.push_back('&');
        out += percent_encode_component(name);
        out.push_back('=');
        out += percent_encode_component(value);
    }
    return out;
}

std::string base64url_no_pad(const unsigned char* bytes, std::size_t size) {
    return base64_encode(std::span(bytes, size), Base64Form::UrlNoPad);
}

std::string sha256_base64url(std::string_view text) {
    // The 32 raw digest bytes are encoded, not their hex form, which gives 43 characters.
    const auto digest = crypto::sha256(text);
    return base64url_no_pad(digest.data(), digest.size());
}

Result<HttpAnswer> http_send(std::string method, std::string url, std::vector<std::pair<std::string, std::string>> headers,
                             std::string body) {
    auto client = net::HttpClient::create({});
    if (!client) return fail(client.error().text());
    net::Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers = std::move(headers);
    request.body = std::move(body);
    auto response = (*client)->send(std::move(request));
    if (!response) return fail(response.error().text());
    auto text = response->read_text();
    if (!text) return fail(text.error().text());
    return HttpAnswer{response->status(), std::move(*text)};
}

Result<HttpAnswer> http_post_form(const std::string& url, const Fields& fields) {
    return http_send("POST", url, {{"Content-Type", "application/x-www-form-urlencoded"}}, form_encode(fields));
}

Result<HttpAnswer> http_get_bearer(const std::string& url, const std::string& access_token) {
    return http_send("GET", url, {{"Authorization", "Bearer " + access_token}});
}

namespace {

std::mutex g_client_mutex;
std::optional<GoogleClient> g_installed_client;

std::filesystem::path program_folder() {
    // The link names the running executable whatever the working directory or argv[0] is.
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe.parent_path();
}

}  // namespace

void install_google_client(std::optional<GoogleClient> client) {
    std::lock_guard<std::mutex> lock(g_client_mutex);
    g_installed_client = std::move(client);
}

// An installed registration wins and is returned as a copy. Otherwise the file is read anew on
// each call, so a changed file takes effect at the next one.
Result<GoogleClient> google_client() {
    {
        std::lock_guard<std::mutex> lock(g_client_mutex);
        if (g_installed_client) return *g_installed_client;
    }
    const std::string context = "Google client registration unavailable: ";
    auto folder = program_folder();
    std::filesystem::path path;
    // For a program in /opt/app/bin these are /opt/app/bin/resources and then /opt/app/resources;
    // the first that holds the file is used.
    for (auto candidate : {folder / "resources", folder.parent_path() / "resources"}) {
        // With an error_code, a folder that is missing or cannot be examined counts as not found
        // instead of throwing.
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate / "google_oauth_client.json", ec)) {
            path = candidate / "google_oauth_client.json";
            break;
        }
    }
    if (path.empty()) return fail(context + "resources/google_oauth_client.json not found");
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // A file that could not be opened has its fail bit set without end-of-file and is reported
    // here; an empty file goes on to the parser.
    if (!in && !in.eof()) return fail(context + "cannot read " + path.string());
    auto parsed = parse_json(text.str());
    if (!parsed) return fail(context + parsed.error());
    auto id = parsed->find("clientId");
    auto secret = parsed->find("clientSecret");
    // The order matters: each iterator is compared with end() before it is dereferenced.
    if (!parsed->is_object() || id == parsed->end() || !id->is_string() || secret == parsed->end() || !secret->is_string())
        return fail(context + "clientId and clientSecret must be strings");
    return GoogleClient{id->get<std::string>(), secret->get<std::string>()};
}

}  // namespace quorlen::calendar
