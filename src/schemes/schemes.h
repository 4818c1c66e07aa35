#pragma once
// The program's own URI schemes, answered without any toolkit so that every host serves them
// the same way: "nl-image" (notes-library images), "quorlen-screenshot" (screenshots shipped
// with the program) and "quorlen-audio" (meeting recordings). Each maps the request URI to
// one file inside one fixed folder and answers it whole.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlen::schemes {

struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order they are sent
    std::string body;
};

// The schemes in the order the hosts register them.
inline constexpr const char* kSchemeNames[] = {"nl-image", "quorlen-screenshot", "quorlen-audio"};

// Answers one request URI (the full text, such as "quorlen-audio://localhost/abc"); percent
// escapes are not decoded. An unknown scheme answers 404.
Response handle(std::string_view scheme, std::string_view uri);

Response handle_audio(std::string_view uri);
// `resources` is the program's resource folder (resource_dir() for the hosts).
Response handle_screenshot(std::string_view uri, const std::filesystem::path& resources);
Response handle_nl_image(std::string_view uri);

// The folder of files shipped beside the program ("resources").
std::filesystem::path resource_dir();

}  // namespace quorlen::schemes
