#include "llm/model_path.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "net/curl_library.h"
#include "platform/paths.h"

namespace quorlen::llm {

namespace {

bool plain_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool plain_path_char(char c) { return plain_host_char(c) || c == '_' || c == '~' || c == '/'; }

// The file name of an address so plain that reading it needs no URL parser: http or https, a
// host of letters, digits, dots and dashes with an optional port, and a path of unreserved
// characters with no empty, "." or ".." segment, no query and no fragment. The parser would give
// the same name; what it alone can settle (escapes, dot segments, user names, IPv6 hosts) is
// left to it. Looking up whether a model is in place happens at every start, and the parser's
// library (with TLS and the rest it loads) would otherwise be loaded for it alone.
std::optional<std::string> plain_file_name(std::string_view url) {
    std::string_view rest;
    if (url.starts_with("https://")) rest = url.substr(8);
    else if (url.starts_with("http://")) rest = url.substr(7);
    else return std::nullopt;
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view host = rest.substr(0, slash), path = rest.substr(slash);
    if (auto colon = host.find(':'); colon != std::string_view::npos) {
        std::string_view port = host.substr(colon + 1);
        host = host.substr(0, colon);
        if (port.empty() || port.size() > 5 || port.front() == '0') return std::nullopt;
        int value = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        if (value > 65535) return std::nullopt;
    }
    if (host.empty() || host.front() == '.' || host.front() == '-') return std::nullopt;
    for (char c : host)
        if (!plain_host_char(c)) return std::nullopt;
    for (char c : path)
        if (!plain_path_char(c)) return std::nullopt;
    for (std::size_t at = 1; at <= path.size();) {
        const auto end = std::min(path.find('/', at), path.size());
        const auto segment = path.substr(at, end - at);
        if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
        at = end + 1;
    }
    return std::string(path.substr(path.rfind('/') + 1));
}

}  // namespace

Result<std::string> model_file_name(std::string_view file_url) {
    if (auto name = plain_file_name(file_url)) return *name;
    const std::string context = "Cannot derive filename from URL: " + std::string(file_url);
    std::string unavailable;
    const net::CurlLibrary* curl = net::curl_library(&unavailable);
    if (!curl) return fail(context + ": Invalid URL: " + unavailable);
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl->url(), curl->url_cleanup);
    if (!url) return fail(context + ": Invalid URL: out of memory");
    std::string text(file_url);
    if (text.find('\0') != std::string::npos) return fail(context + ": Invalid URL: " + curl->url_strerror(CURLUE_MALFORMED_INPUT));
    if (auto rc = curl->url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
        return fail(context + ": Invalid URL: " + curl->url_strerror(rc));
    char* raw_path = nullptr;
    if (curl->url_get(url.get(), CURLUPART_PATH, &raw_path, 0) != CURLUE_OK || !raw_path)
        return fail(context + ": URL has no filename segment");
    std::string path(raw_path);
    curl->free(raw_path);
    if (path.empty() || path.front() != '/') return fail(context + ": URL has no filename segment");
    std::string name = path.substr(path.rfind('/') + 1);
    // The parser drops dot segments already; a name that would still step out of the models
    // folder is refused all the same.
    if (name.empty() || name == "." || name == "..") return fail(context + ": URL has no filename segment");
    return name;
}

Result<std::filesystem::path> models_dir() {
    auto app_data = platform::app_data_dir();
    if (!app_data) return fail("Failed to resolve app_data_dir: unknown path");
    return *app_data / "models";
}

Result<std::filesystem::path> model_file_path(const LocalModelEntry& entry) {
    auto dir = QTRY(models_dir());
    return dir / QTRY(model_file_name(entry.fileUrl));
}

}  // namespace quorlen::llm
