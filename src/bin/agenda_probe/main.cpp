// agenda_probe: checks the calendar connection from outside the desktop program. It reads the
// Google access token that the calendar connection keeps in the credential store and, when there
// is one, asks the Google Calendar API once for the primary calendar's events. Nothing is written
// to standard output; the exit status tells the outcome (0: no token, or an answer of any status;
// 1: a failed step, reported on standard error without the token).
//
// The API's base address is https://www.googleapis.com. Tests point the probe at a loopback peer
// by setting QUORLEN_CALENDAR_API_BASE (for example http://127.0.0.1:8080), the variable the
// program's calendar connection reads too, with the same check (calendar/accounts.h): only
// addresses on this machine are accepted, so the token cannot be sent elsewhere by it.
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "calendar/accounts.h"
#include "keyring_store/credential_store.h"

namespace {

constexpr const char* kDefaultBase = "https://www.googleapis.com";
constexpr const char* kEventsPath = "/calendar/v3/calendars/primary/events";
constexpr const char* kNoToken = "NO_TOKEN";

[[noreturn]] void fail_step(const char* step, const std::string& detail) {
    std::fprintf(stderr, "agenda_probe: %s failed (src/bin/agenda_probe): %s\n", step, detail.c_str());
    std::exit(1);
}

std::string read_token() {
    auto secret = quorlen::keyring_store::credential_store().get(quorlen::keyring_store::kService,
                                                                   quorlen::calendar::token_account("google", "access_token"));
    if (!secret || !*secret) return kNoToken;
    return **secret;
}

// A header value can carry any byte but the control characters (the tab excepted).
bool usable_in_header(const std::string& text) {
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

struct Transfer {
    bool head_received = false;
    std::string body;
};

size_t on_header(char*, size_t size, size_t count, void* user) {
    static_cast<Transfer*>(user)->head_received = true;
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    static_cast<Transfer*>(user)->body.append(data, size * count);
    return size * count;
}

void fetch_primary_events(std::string token) {
    const char* base_env = std::getenv(quorlen::calendar::kApiBaseVariable);
    std::string base = base_env && *base_env ? base_env : kDefaultBase;
    if (base != kDefaultBase && !quorlen::calendar::is_loopback_base(base))
        fail_step("choosing the API address", "QUORLEN_CALENDAR_API_BASE must be http://127.0.0.1:PORT, "
                                              "http://localhost:PORT or http://[::1]:PORT");
    std::string url = base + kEventsPath;

    CURL* curl = curl_easy_init();
    if (!curl) fail_step("creating the HTTP client", "curl_easy_init failed");
    if (!usable_in_header(token)) {
        curl_easy_cleanup(curl);
        fail_step("sending the request", "the token cannot be sent as a header value (" + url + ")");
    }
    std::string header = "Authorization: Bearer " + token;
    token.assign(token.size(), '\0');
    token.clear();
    curl_slist* headers = curl_slist_append(nullptr, header.c_str());
    header.assign(header.size(), '\0');

    Transfer transfer;
    char error[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);

    CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK) {
        std::string detail = std::string(curl_easy_strerror(code)) + (error[0] ? std::string(": ") + error : "") +
                             " (" + url + ")";
        // A failure before the answer's head is a failed send; after it, a broken body.
        bool in_body = transfer.head_received && code != CURLE_TOO_MANY_REDIRECTS;
        fail_step(in_body ? "reading the response body" : "sending the request", detail);
    }
    // The answer is read to its end and not examined: any status counts as an answer.
}

}  // namespace

int main() {
    std::string token = read_token();
    if (token == kNoToken) return 0;
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != 0) fail_step("creating the runtime", "curl_global_init failed");
    fetch_primary_events(std::move(token));
    curl_global_cleanup();
    return 0;
}
