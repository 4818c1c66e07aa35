#include "platform/desktop.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdlib>
#include <vector>

#include "core/fs.h"
#include "platform/paths.h"
#include "platform/spawn.h"

namespace quorlen::platform {

namespace fs = std::filesystem;

Status open_with_default_handler(const std::string& target) {
    if (target.empty()) return fail("nothing to open");
    if (!find_program("xdg-open")) return fail("xdg-open is not installed");
    // "--" is not understood by xdg-open; a target that starts with "-" is made a path instead.
    std::string arg = target;
    if (arg.front() == '-') arg = "./" + arg;
    return spawn_detached({"xdg-open", arg});
}

bool is_external_url(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos) return false;
    std::string scheme(url.substr(0, colon));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view rest = url.substr(colon + 1);
    if (scheme == "http" || scheme == "https") return rest.starts_with("//") && rest.size() > 2;
    if (scheme == "mailto") return !rest.empty();
    return false;
}

Status check_link_characters(std::string_view url) {
    // NEL (U+0085) is a control character outside ASCII; the line and paragraph separators
    // (U+2028, U+2029) break lines as surely as CR and LF do.
    if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }) ||
        url.find("\xC2\x85") != std::string_view::npos)
        return fail("Refusing to open the link: it contains a control character");
    if (url.find("\xE2\x80\xA8") != std::string_view::npos || url.find("\xE2\x80\xA9") != std::string_view::npos)
        return fail("Refusing to open the link: it contains a line break");
    return {};
}

fs::path current_executable() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
}

fs::path autostart_entry_path() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    fs::path config;
    if (xdg && *xdg && fs::path(xdg).is_absolute()) {
        config = xdg;
    } else {
        auto home = home_dir();
        config = home ? *home / ".config" : fs::path(".config");
    }
    return config / "autostart" / (std::string(kAppIdentifier) + ".desktop");
}

namespace {

// One argument of an Exec key: quoted, with the characters the quoting rules reserve escaped,
// then escaped once more for the string value the key is.
Result<std::string> exec_argument(const std::string& arg) {
    std::string quoted = "\"";
    for (char c : arg) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("program path holds a control character");
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

Status set_launch_at_login(bool enabled, const fs::path& program) {
    fs::path entry = autostart_entry_path();
    std::error_code ec;
    if (!enabled) {
        fs::remove(entry, ec);
        if (ec) return fail(ec.message());
        return {};
    }
    if (program.empty()) return fail("the program's own path is unknown");
    auto exec = QTRY(exec_argument(program.string()));
    fs::create_directories(entry.parent_path(), ec);
    if (ec) return fail(ec.message());
    std::string text =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Quorlen\n"
        "Exec=" + exec + "\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    return write_file_atomic(entry, text);
}

Status open_sound_settings() {
    // The sound panels of the common desktops, in order of preference.
    const std::vector<std::vector<std::string>> candidates = {
        {"gnome-control-center", "sound"},
        {"kcmshell6", "kcm_pulseaudio"},
        {"kcmshell5", "kcm_pulseaudio"},
        {"pavucontrol", "--tab=4"},
    };
    for (const auto& argv : candidates) {
        if (find_program(argv[0])) return spawn_detached(argv);
    }
    return fail("no sound settings program is installed");
}

}  // namespace quorlen::platform

#include <fcntl.h>

namespace quorlen::platform {

Status restart_program() {
    auto cmdline = read_file("/proc/self/cmdline");
    if (!cmdline) return fail("cannot read the program's arguments: " + cmdline.error());
    std::vector<std::string> args;
    size_t start = 0;
    while (start < cmdline->size()) {
        size_t end = cmdline->find('\0', start);
        if (end == std::string::npos) end = cmdline->size();
        args.push_back(cmdline->substr(start, end - start));
        start = end + 1;
    }
    fs::path program = current_executable();
    if (program.empty() || args.empty()) return fail("the program's own path is unknown");
    // Nothing open (listening sockets, database files) is handed to the new start.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        int fd = std::atoi(entry.path().filename().c_str());
        if (fd > 2) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A child left running would outlive the restart unseen: a model server holding its memory
    // and port, a recorder writing into folders that were just cleared.
    auto stopped = stop_children(kChildGrace);
    ::execv(program.c_str(), argv.data());
    return fail(std::string("restart failed: ") + std::strerror(errno));
}

}  // namespace quorlen::platform
