/*
 * Answers requests for the program's own URI schemes by turning each URI into a file path and
 * returning the file's bytes with a content type. The handle function picks the handler by scheme;
 * each handler strips the URI down to a relative name, refuses names with forbidden parts,
 * resolves the rest below its folder and reads the file. Recordings and library images lie in the
 * user-data folder, screenshots in the resource folder. No state is kept between requests, so a
 * changed file shows at the next one.
 */
#include "schemes/schemes.h"

#include <fstream>
#include <optional>
#include <sstream>

#include "core/fs.h"
#include "platform/desktop.h"
#include "platform/paths.h"

#ifndef QUORLEN_RESOURCE_DIR
// A build may set this folder; resource_dir uses it only when no resources folder is found near
// the executable.
#define QUORLEN_RESOURCE_DIR ""
#endif

namespace quorlen::schemes {

namespace {

constexpr const char* kCors = "Access-Control-Allow-Origin";

// Removes repeats too, so "localhost/localhost/x" becomes "x". The prefix must not be empty, or
// the loop would never end.
void strip_all_prefix(std::string& text, std::string_view prefix) {
    while (text.starts_with(prefix)) text.erase(0, prefix.size());
}

void strip_trailing_slashes(std::string& text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
}

// Folders, missing files and failed reads all give nullopt, so the handlers answer them alike.
std::optional<std::string> read_whole(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    auto data = read_file(path);
    if (!data) return std::nullopt;
    return std::move(*data);
}

// The file `relative` below `root`, or nullopt when the path would leave the folder.
std::optional<fs::path> contained(const fs::path& root, std::string_view relative) {
    auto path = resolve_inside(root, relative);
    if (!path) return std::nullopt;
    return *path;
}

// Matches anywhere in the text, so the needle ".." also refuses a harmless name such as "a..b".
bool has_any(std::string_view text, std::initializer_list<std::string_view> needles) {
    for (auto n : needles)
        if (text.find(n) != std::string_view::npos) return true;
    return false;
}

Response empty(int status) { return Response{status, {}, {}}; }

}  // namespace

fs::path resource_dir() {
    fs::path exe = platform::current_executable();
    std::error_code ec;
    if (!exe.empty()) {
        // For /opt/q/bin/app this tries /opt/q/bin/resources, then /opt/q/resources, which covers
        // both a flat layout and one with a bin folder.
        for (fs::path candidate : {exe.parent_path() / "resources", exe.parent_path().parent_path() / "resources"})
            if (fs::is_directory(candidate, ec)) return candidate;
    }
    return fs::path(QUORLEN_RESOURCE_DIR);
}

// The URI carries a recording id without an ending; the ending is found by trying files. With
// slashes refused, an id can only name a file directly in the recordings folder.
Response handle_audio(std::string_view uri) {
    std::string id(uri);
    strip_all_prefix(id, "quorlen-audio://");
    strip_all_prefix(id, "localhost/");
    strip_trailing_slashes(id);
    Response not_found{404, {{"Content-Type", "text/plain"}}, "Recording not found"};
    if (id.empty() || has_any(id, {"/", "\\", ":", ".."})) return not_found;

    fs::path folder = platform::user_data_dir() / "recordings";
    struct Candidate {
        const char* suffix;
        const char* type;
    };
    // The order is the preference: for "abc" it tries abc.wav, abc_seekable.webm, then abc.webm.
    // The first one that exists decides the answer, and if it cannot be read the later ones are
    // not tried.
    for (Candidate c : {Candidate{".wav", "audio/wav"}, Candidate{"_seekable.webm", "audio/webm"},
                        Candidate{".webm", "audio/webm"}}) {
        auto path = contained(folder, id + c.suffix);
        if (!path) return not_found;
        std::error_code ec;
        if (!fs::exists(*path, ec)) continue;
        auto bytes = read_whole(*path);
        if (!bytes) return empty(404);
        // The size is taken before the body is moved into the response.
        std::string length = std::to_string(bytes->size());
        return Response{200, {{"Content-Type", c.type}, {kCors, "*"}, {"Content-Length", length}}, std::move(*bytes)};
    }
    return not_found;
}

// The status tells the failures apart: 400 for a refused name, 500 without a resource folder, 404
// when the file cannot be read.
Response handle_screenshot(std::string_view uri, const fs::path& resources) {
    std::string name(uri);
    strip_all_prefix(name, "quorlen-screenshot://");
    strip_all_prefix(name, "localhost/");
    strip_trailing_slashes(name);
    if (name.empty() || has_any(name, {"..", "/", "\\"})) return empty(400);

    if (resources.empty()) return empty(500);
    auto path = contained(resources / "screenshots", name);
    if (!path) return empty(400);
    auto bytes = read_whole(*path);
    if (!bytes) return empty(404);

    auto dot = name.rfind('.');
    // The comparison is case-sensitive, so "a.PNG" is sent as application/octet-stream. A name
    // without a dot is itself taken as the ending.
    std::string ending = dot == std::string::npos ? name : name.substr(dot + 1);
    std::string type = "application/octet-stream";
    if (ending == "svg") type = "image/svg+xml";
    else if (ending == "png") type = "image/png";
    else if (ending == "jpg" || ending == "jpeg") type = "image/jpeg";
    else if (ending == "gif") type = "image/gif";
    else if (ending == "webp") type = "image/webp";
    return Response{200, {{"Content-Type", type}, {kCors, "*"}}, std::move(*bytes)};
}

Response handle_nl_image(std::string_view uri) {
    // nl-image://{workspace}/{file}: the authority names the workspace folder and the path
    // the file inside it; both are joined below the images folder.
    std::string text(uri);
    // The nine characters are the scheme and its colon; the slashes stay, because they show below
    // whether an authority follows.
    if (text.starts_with("nl-image:")) text.erase(0, 9);
    std::string authority;
    if (text.starts_with("//")) {
        text.erase(0, 2);
        auto end = text.find_first_of("/?#");
        authority = text.substr(0, end);
        text = end == std::string::npos ? "" : text.substr(end);
    }
    // Cutting the query before the checks keeps its characters from causing a refusal.
    auto query = text.find_first_of("?#");
    if (query != std::string::npos) text.erase(query);
    while (text.starts_with("/")) text.erase(0, 1);
    std::string relative = authority.empty() ? text : text.empty() ? authority : authority + "/" + text;

    // Slashes are allowed here, unlike in the other two handlers, since the path names a folder
    // and a file.
    if (relative.empty() || has_any(relative, {"\\", ":", ".."})) return empty(404);
    auto path = contained(platform::user_data_dir() / "nl_images", relative);
    if (!path) return empty(404);
    auto bytes = read_whole(*path);
    if (!bytes) return empty(404);

    // Unknown endings are sent as PNG, not as plain bytes.
    std::string type = "image/png";
    if (relative.ends_with(".jpg") || relative.ends_with(".jpeg")) type = "image/jpeg";
    else if (relative.ends_with(".gif")) type = "image/gif";
    else if (relative.ends_with(".webp")) type = "image/webp";
    return Response{200, {{"Content-Type", type}, {kCors, "*"}}, std::move(*bytes)};
}

// The scheme must match exactly, without "://". The resource folder is looked up anew for each
// screenshot request.
Response handle(std::string_view scheme, std::string_view uri) {
    if (scheme == "nl-image") return handle_nl_image(uri);
    if (scheme == "quorlen-screenshot") return handle_screenshot(uri, resource_dir());
    if (scheme == "quorlen-audio") return handle_audio(uri);
    return empty(404);
}

}  // namespace quorlen::schemes
