// The locators of the speech tools, their models and the Node worker scripts. Nothing is cached:
// tools come and go while the program runs (the installer, the user).
#include "recording/tools.h"

#include <unistd.h>

#include "platform/paths.h"
#include "platform/spawn.h"
#include "recording/process.h"

namespace quorlen::recording {

namespace fs = std::filesystem;

// One instance serves the whole process, created on first use. The locators read it again on each
// call, so a replaced resource_dir or system_dirs counts from the next search on.
ToolSearch& tool_search() {
    static ToolSearch search;
    return search;
}

// The /proc/self/exe link names the running binary, so the answer depends neither on the working
// directory nor on how the program was started. An unreadable link gives nullopt.
std::optional<fs::path> program_dir() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    return exe.parent_path();
}

// A configured resource_dir wins and is returned as it stands. Otherwise a program at /opt/q/app
// gives /opt/q/resources. Neither folder is tested here, so callers must check the files they look
// for below it.
std::optional<fs::path> resource_folder() {
    if (tool_search().resource_dir) return tool_search().resource_dir;
    auto dir = program_dir();
    if (!dir) return std::nullopt;
    return *dir / "resources";
}

// The error_code form keeps a failed lookup from throwing. A dangling link counts as missing,
// because its target is what gets tested.
bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::status(path, ec));
}

namespace {

std::optional<fs::path> app_root() {
    auto app = platform::app_data_dir();
    return app ? std::optional<fs::path>(*app) : std::nullopt;
}

std::optional<fs::path> home_root() {
    auto home = platform::home_dir();
    return home ? std::optional<fs::path>(*home) : std::nullopt;
}

// Up to `count` ancestors of the working directory, starting with `self_first` ? itself : its parent.
std::vector<fs::path> cwd_ancestors(int count, bool self_first) {
    // From /a/b with a count of 8, self_first gives /a/b, /a and /, while its absence gives /a and
    // /. The root is its own parent, which is what ends the walk early; without that test the root
    // would be repeated until the count ran out.
    std::vector<fs::path> out;
    std::error_code ec;
    fs::path at = fs::current_path(ec);
    if (ec) return out;
    if (!self_first) {
        if (at.parent_path() == at) return out;
        at = at.parent_path();
    }
    for (int i = 0; i < count; ++i) {
        out.push_back(at);
        if (at.parent_path() == at) break;
        at = at.parent_path();
    }
    return out;
}

std::optional<fs::path> first_existing(const std::vector<fs::path>& candidates) {
    for (const auto& c : candidates)
        if (path_exists(c)) return c;
    return std::nullopt;
}

// Stricter than first_existing: a plain file or a folder with the right name is passed over, since
// the result is going to be launched.
std::optional<fs::path> first_installed(const std::vector<fs::path>& candidates) {
    for (const auto& c : candidates)
        if (platform::is_executable_file(c)) return c;
    return std::nullopt;
}

}  // namespace

// A bare name is tried first and accepted only when its help call exits with 0. It is returned
// without a folder, which run_whisper_cli later uses to tell it from a tool found by path. Each
// call may start up to two processes before the folders are searched.
std::optional<std::string> find_whisper_cli() {
    for (const char* name : {"whisper-cli", "whisper"})
        if (run_probe({name, "--help"}) == 0) return std::string(name);
    std::vector<fs::path> roots;
    if (auto r = resource_folder()) roots.push_back(*r);
    if (auto a = app_root()) roots.push_back(*a);
    for (const auto& ancestor : cwd_ancestors(8, false)) roots.push_back(ancestor / "Hesmara");
    if (auto h = home_root()) roots.push_back(*h / "Hesmara");
    for (const auto& root : roots) {
        auto bin = root / "native" / "whisper" / "bin";
        // Within one root the Release build is preferred, and all three names are tried before the
        // next root is looked at.
        if (auto found = first_installed({bin / "Release" / "whisper-cli", bin / "whisper-cli", bin / "whisper"}))
            return found->string();
    }
    return std::nullopt;
}

// The order is the priority: resources, app data, home, then the folders above the working
// directory, at most 21 candidates. The name must not be empty, because path_exists accepts
// folders and would then match a models folder itself.
std::optional<fs::path> find_whisper_model(const std::string& f) {
    std::vector<fs::path> c;
    if (auto r = resource_folder()) c.push_back(*r / "native" / "models" / f);
    if (auto a = app_root()) {
        c.push_back(*a / "native" / "models" / f);
        c.push_back(*a / "models" / f);
    }
    if (auto h = home_root()) {
        c.push_back(*h / "Hesmara" / "native" / "models" / f);
        c.push_back(*h / "Hesmara" / "models" / f);
    }
    for (const auto& a : cwd_ancestors(8, false)) {
        c.push_back(a / "Hesmara" / "native" / "models" / f);
        c.push_back(a / "Hesmara" / "models" / f);
    }
    return first_existing(c);
}

// A folder counts only when it holds tokens.txt, so an empty or half-made one does not hide a
// usable folder later in the list.
std::optional<fs::path> parakeet_model_dir() {
    std::vector<fs::path> dirs;
    if (auto r = resource_folder()) dirs.push_back(*r / "native" / "parakeet");
    if (auto a = app_root()) {
        dirs.push_back(*a / "native" / "parakeet");
        dirs.push_back(*a / "parakeet");
    }
    if (auto h = home_root()) dirs.push_back(*h / "Hesmara" / "native" / "parakeet");
    for (const auto& d : dirs)
        if (path_exists(d / "tokens.txt")) return d;
    return std::nullopt;
}

// The marker file here is tokenizer.json. Each models subfolder is tried before its parent, so the
// deeper layout wins when both hold the marker.
std::optional<fs::path> moonshine_model_dir() {
    std::vector<fs::path> dirs;
    if (auto r = resource_folder()) {
        dirs.push_back(*r / "native" / "moonshine" / "models");
        dirs.push_back(*r / "native" / "moonshine");
    }
    if (auto a = app_root()) {
        dirs.push_back(*a / "native" / "moonshine" / "models");
        dirs.push_back(*a / "native" / "moonshine");
        dirs.push_back(*a / "moonshine" / "models");
    }
    if (auto h = home_root()) {
        dirs.push_back(*h / "Hesmara" / "native" / "moonshine" / "models");
        dirs.push_back(*h / "Hesmara" / "native" / "moonshine");
    }
    for (const auto& d : dirs)
        if (path_exists(d / "tokenizer.json")) return d;
    return std::nullopt;
}

std::optional<std::string> find_node() {
    if (run_probe({"node", "--version"})) return std::string("node");
    // The fixed folders are searched in list order and yield a full path, unlike the bare name
    // above.
    std::vector<fs::path> c;
    for (const auto& dir : tool_search().system_dirs) c.push_back(dir / "node");
    if (auto found = first_installed(c)) return found->string();
    return std::nullopt;
}

std::optional<fs::path> parakeet_worker_script() {
    std::vector<fs::path> c;
    if (auto r = resource_folder()) c.push_back(*r / "sidecars" / "parakeet-worker.js");
    // Unlike the model searches, this one begins with the working directory itself, so a start
    // from the folder that holds sidecars finds the script.
    for (const auto& w : cwd_ancestors(8, true)) {
        c.push_back(w / "sidecars" / "parakeet-worker.js");
        c.push_back(w / "quorlen-shell" / "src-shell" / "sidecars" / "parakeet-worker.js");
    }
    if (auto h = home_root()) c.push_back(*h / "quorlen-shell" / "src-shell" / "sidecars" / "parakeet-worker.js");
    return first_existing(c);
}

std::optional<fs::path> moonshine_transcribe_script() {
    std::vector<fs::path> c;
    if (auto r = resource_folder()) c.push_back(*r / "native" / "moonshine" / "transcribe.js");
    if (auto h = home_root()) c.push_back(*h / "Hesmara" / "native" / "moonshine" / "transcribe.js");
    return first_existing(c);
}

std::optional<fs::path> find_hesmara_cache_dir() {
    if (auto h = home_root(); h && path_exists(*h / "Hesmara")) return *h / "Hesmara";
    auto r = resource_folder();
    if (!r) return std::nullopt;
    fs::path at = *r;
    // Checks the resource folder and up to five levels above it. From /opt/q/resources that means
    // /opt/q/resources/Hesmara, /opt/q/Hesmara, /opt/Hesmara and /Hesmara; the remaining rounds
    // test the root again.
    for (int i = 0; i < 6; ++i) {
        if (path_exists(at / "Hesmara")) return at / "Hesmara";
        if (at.has_parent_path()) at = at.parent_path();
    }
    return std::nullopt;
}

}  // namespace quorlen::recording
