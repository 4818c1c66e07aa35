// The speech tool built from its source: clone the configured revision, make, install the program.
#include <thread>

#include "core/log.h"
#include "native_tools/native_tools.h"
#include "platform/spawn.h"
#include "recording/process.h"

namespace quorlen::native_tools {

namespace {

constexpr const char* kBuildLogTarget = "quorlen_desktop_lib::native_setup";

// A tool counts as present when running it with --version exits with 0, so one that is found but
// cannot run is treated as missing.
bool tool_works(const char* name) { return recording::run_probe({name, "--version"}) == 0; }

// Runs a build step to its end; its output goes to the program's log streams.
Result<int> run_step(const std::vector<std::string>& argv, const std::optional<fs::path>& cwd = std::nullopt) {
    platform::SpawnOptions options;
    options.cwd = cwd;
    auto out = recording::run_tool(argv, options);
    if (!out) return fail(out.error());
    if (out->status != 0) log::warn(kBuildLogTarget, "{} failed: {}", argv[0], recording::lossy(out->err));
    // A non-zero exit is returned as a value, not as an error; the error is kept for a tool that
    // could not be run. Callers therefore check both.
    return out->status;
}

}  // namespace

Status build_whisper_from_source(const InstallerConfig& config, const fs::path& destination) {
    bool git = tool_works("git");
    bool cc = tool_works("cc");
    bool make = tool_works("make");
    if (!git || !cc || !make)
        return fail(
            "Cannot build whisper.cpp: git, a C compiler or make not found.\n"
            "Install them with: sudo apt-get install git build-essential\n"
            "then restart the app.");
    // The clone and build live in this folder, which its destructor removes on every return, so
    // the program has to be copied out before the end.
    auto temp = QTRY(TempDir::create());
    auto source = temp.path() / "whisper.cpp";
    // The revision is pinned: a tag or branch name fetched alone, one commit deep.
    auto cloned = run_step({"git", "clone", "--depth", "1", "--branch", config.whisper_revision, "--",
                            config.whisper_clone_url, source.string()});
    if (!cloned) return fail("git clone: " + cloned.error());
    if (*cloned != 0) return fail("git clone of whisper.cpp failed");
    // hardware_concurrency() may return 0 when the count is unknown, and make refuses "-j0"; the
    // floor of 1 gives "-j1" then.
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    auto built = run_step({"make", "-j" + std::to_string(cores)}, source);
    if (!built) return fail("make: " + built.error());
    if (*built != 0) return fail("whisper.cpp build (make) failed");
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return fail("mkdir: " + ec.message());
    fs::path program;
    // The first name that exists wins, and symlink_status means a link does not count as a regular
    // file. Whichever is found, it is installed as "whisper-cli".
    for (const char* name : {"whisper-cli", "main"}) {
        auto candidate = source / name;
        if (fs::is_regular_file(fs::symlink_status(candidate, ec))) {
            program = candidate;
            break;
        }
    }
    if (program.empty()) return fail("Build completed but no CLI binary found in build output");
    auto installed = destination / "whisper-cli";
    // Without overwrite_existing a second build would fail on the program left by the first.
    fs::copy_file(program, installed, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail("copy binary: " + ec.message());
    // Mode 0750: full access for the owner, read and run for the group, nothing for others.
    fs::permissions(installed, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, ec);
    log::info(kBuildLogTarget, "Built and installed whisper-cli from source to {}", installed.string());
    return {};
}

}  // namespace quorlen::native_tools
