#pragma once
// The headless program as the benchmarks start it: a fresh home, the real quorlen_desktop
// --headless beside this build's benchmarks, and its first answered command over the bridge.
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "core/json.h"

namespace quorlen::bench {

namespace fs = std::filesystem;

inline fs::path build_dir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }

// An empty home under the temporary folder, new on every call.
inline fs::path fresh_home(const std::string& label) {
    static int n = 0;
    fs::path home = fs::temp_directory_path() /
                    ("quorlen-bench-" + label + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::remove_all(home);
    fs::create_directories(home / "share");
    return home;
}

inline fs::path app_db(const fs::path& home) { return home / "share" / "com.quorlen.app" / "quorlen.db"; }

struct Bridge {
    int port = 0;
    std::string token;
};

inline std::optional<Bridge> read_bridge(const fs::path& file) {
    auto text = read_file(file);
    if (!text) return std::nullopt;
    auto j = parse_json(*text);
    if (!j || !j->contains("url") || !j->contains("token")) return std::nullopt;
    std::string url = (*j)["url"];
    return Bridge{std::stoi(url.substr(url.rfind(':') + 1)), (*j)["token"]};
}

// Starts `program` (a path below the build folder, or a full one) with `home` as its home, no
// display and no log.
inline pid_t start_process(const fs::path& program, const fs::path& home, std::vector<std::string> args) {
    const fs::path bin = program.is_absolute() ? program : build_dir() / program;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / "share").c_str(), 1);
        ::setenv("QUORLEN_LOG", "off", 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        std::vector<char*> argv{const_cast<char*>(bin.c_str())};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(bin.c_str(), argv.data());
        ::_exit(127);
    }
    return pid;
}

inline void stop_process(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// Starts the headless program in `home` and waits for its answer to a first command; nullopt
// when it never answers (the process is still running: stop it).
inline std::optional<Bridge> start_headless(const fs::path& home, pid_t& pid,
                                            const fs::path& program = "src/bin/quorlen_desktop") {
    const fs::path bridge_file = home / "share" / "Quorlen" / "bridge.json";
    fs::remove(bridge_file);
    pid = start_process(program, home, {"--headless"});
    std::optional<Bridge> info;
    for (int i = 0; i < 150000 && !(info = read_bridge(bridge_file)); ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (!info) return std::nullopt;
    httplib::Client client("127.0.0.1", info->port);
    auto r = client.Post("/invoke/get_platform", {{"Authorization", "Bearer " + info->token}}, "", "application/json");
    if (!r || r->status != 200) return std::nullopt;
    return info;
}

// Calls commands of a running program over its bridge.
struct Caller {
    httplib::Client client;
    httplib::Headers auth;
    Caller(const Bridge& b) : client("127.0.0.1", b.port), auth{{"Authorization", "Bearer " + b.token}} {}
    std::optional<Json> call(const char* command, const std::string& body = "{}") {
        auto r = client.Post(std::string("/invoke/") + command, auth, body, "application/json");
        if (!r || r->status != 200) return std::nullopt;
        auto answer = parse_json(r->body);
        if (!answer) return std::nullopt;
        return std::move(*answer);
    }
};

// Whether the home has the copy of the day that a start takes of quorlen.db.
inline bool has_day_copy(const fs::path& home) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(app_db(home).parent_path() / "backups", ec))
        if (e.path().filename().string().ends_with("-pre-migration.db")) return true;
    return false;
}

// One start that runs until the copy of the day is there (the program writes it under its final
// name only once it is complete and checked).
inline bool start_for_the_day_copy(const fs::path& home, int wait_s = 60) {
    pid_t pid = 0;
    bool ok = start_headless(home, pid).has_value();
    for (int i = 0; ok && i < wait_s * 10 && !has_day_copy(home); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ok = ok && has_day_copy(home);
    stop_process(pid);
    return ok;
}

}  // namespace quorlen::bench
