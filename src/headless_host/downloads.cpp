#include "headless_host/downloads.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

#include "platform/paths.h"

namespace fs = std::filesystem;

namespace quorlen::headless_host {

namespace {

constexpr std::size_t kNameMax = 255;  // bytes in one file name on Linux file systems

// The value of the XDG_DOWNLOAD_DIR line of a user-dirs file: "$HOME/..." or an absolute
// path in double quotes, with backslash escapes. Anything else is not ours to guess at.
std::optional<fs::path> user_dirs_download(const fs::path& file, const fs::path& home) {
    std::ifstream in(file);
    std::string line;
    std::optional<fs::path> found;
    while (std::getline(in, line)) {
        std::string_view l = line;
        while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
        constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
        if (!l.starts_with(key)) continue;
        l.remove_prefix(key.size());
        if (l.size() < 2 || l.front() != '"') continue;
        std::string value;
        bool closed = false;
        for (std::size_t i = 1; i < l.size(); ++i) {
            if (l[i] == '\\' && i + 1 < l.size()) value += l[++i];
            else if (l[i] == '"') {
                closed = true;
                break;
            } else value += l[i];
        }
        if (!closed) continue;
        if (value == "$HOME") found = home;
        else if (value.starts_with("$HOME/")) found = home / value.substr(6);
        else if (value.starts_with("/")) found = fs::path(value);
    }
    return found;
}

// Creates the missing folders of `dir`, each 0700: a download folder made for the user holds
// what the program exported, which is nobody else's business.
Status create_private_dirs(const fs::path& dir) {
    std::error_code ec;
    auto st = fs::status(dir, ec);
    if (fs::is_directory(st)) return {};
    if (fs::exists(st)) return fail("the download folder " + dir.string() + " is not a folder");
    if (dir.has_parent_path() && dir.parent_path() != dir) QCHECK(create_private_dirs(dir.parent_path()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail("cannot create the download folder " + dir.string() + ": " + std::strerror(errno));
    return {};
}

// Cuts `text` to at most `limit` bytes without splitting a UTF-8 sequence.
std::string cut_utf8(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

}  // namespace

Result<fs::path> download_dir() {
    const char* env = std::getenv("XDG_DOWNLOAD_DIR");
    if (env && *env && fs::path(env).is_absolute()) return fs::path(env);
    auto home = QTRY(platform::home_dir());
    const char* config = std::getenv("XDG_CONFIG_HOME");
    fs::path config_home = config && *config && fs::path(config).is_absolute() ? fs::path(config) : home / ".config";
    if (auto named = user_dirs_download(config_home / "user-dirs.dirs", home)) return *named;
    return home / "Downloads";
}

std::string plain_file_name(std::string_view suggested) {
    const auto cut = suggested.find_last_of("/\\");
    std::string name(cut == std::string_view::npos ? suggested : suggested.substr(cut + 1));
    for (char& c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
    const auto first = name.find_first_not_of(' ');
    name = first == std::string::npos ? std::string() : name.substr(first, name.find_last_not_of(' ') - first + 1);
    if (name.empty() || name == "." || name == "..") return "download";
    return cut_utf8(std::move(name), kNameMax);
}

Result<fs::path> unique_path(const fs::path& folder, const std::string& name) {
    // "archive.tar.gz" numbers as "archive.tar (1).gz"; a leading dot is not an extension.
    const auto dot = name.rfind('.');
    const bool has_ext = dot != std::string::npos && dot > 0 && name.size() - dot <= 32;
    const std::string ext = has_ext ? name.substr(dot) : "";
    const std::string stem = has_ext ? name.substr(0, dot) : name;
    auto taken = [](const fs::path& p) {
        std::error_code ec;
        return fs::exists(fs::symlink_status(p, ec));  // a dangling link is taken too
    };
    if (!taken(folder / name)) return folder / name;
    for (int n = 1; n < 10000; ++n) {
        const std::string suffix = " (" + std::to_string(n) + ")";
        fs::path candidate = folder / (cut_utf8(stem, kNameMax - suffix.size() - ext.size()) + suffix + ext);
        if (!taken(candidate)) return candidate;
    }
    return fail("no free file name for " + name + " in " + folder.string());
}

Result<fs::path> save_destination(std::string_view suggested) {
    fs::path folder = QTRY(download_dir());
    QCHECK(create_private_dirs(folder));
    return unique_path(folder, plain_file_name(suggested));
}

}  // namespace quorlen::headless_host
