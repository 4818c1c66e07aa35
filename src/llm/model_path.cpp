#include "llm/model_path.h"

#include <memory>

#include "net/curl_library.h"
#include "platform/paths.h"

namespace quorlen::llm {

Result<std::string> model_file_name(std::string_view file_url) {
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
