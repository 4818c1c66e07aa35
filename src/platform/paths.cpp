/*
 * Works out the program's folders from HOME and XDG_DATA_HOME, read afresh on every call. The data
 * folders build on data_root(). user_data_dir() and recordings_dir() also create theirs and end
 * the process when that fails, while the other functions hand an error back.
 */
#include "platform/paths.h"

#include <cstdio>
#include <cstdlib>

#include "core/fs.h"

namespace quorlen::platform {

namespace fs = std::filesystem;

Result<fs::path> home_dir() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return fail("HOME is not set");
    return fs::path(home);
}

Result<fs::path> data_root() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // A relative value is ignored, as the XDG rules ask; the folder would otherwise depend on the
    // working directory.
    if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg);
    auto home = home_dir();
    if (!home) return fail(home.error());
    return *home / ".local" / "share";
}

fs::path user_data_dir() {
    auto root = data_root();
    if (!root) {
        std::fprintf(stderr, "Could not determine data directory\n");
        std::exit(1);
    }
    fs::path dir = *root / "Quorlen";
    std::error_code ec;
    // symlink_status does not follow links, so a link here counts as present even when its target
    // is missing. What already exists is returned with its mode unchanged.
    if (fs::symlink_status(dir, ec).type() != fs::file_type::not_found && !ec) return dir;
    // Meetings live here: other users of the machine must not be able to look in.
    if (!ensure_private_dir(dir) && !fs::exists(dir, ec)) {
        std::fprintf(stderr, "Failed to create user data directory\n");
        std::exit(1);
    }
    return dir;
}

Result<fs::path> app_data_dir() {
    auto root = data_root();
    if (!root) return fail(root.error());
    return *root / kAppIdentifier;
}

Result<fs::path> home_tool_tree() {
    auto home = home_dir();
    if (!home) return fail(home.error());
    return *home / "Hesmara" / "native";
}

}  // namespace quorlen::platform

namespace quorlen::platform {

std::filesystem::path recordings_dir() {
    namespace fs = std::filesystem;
    fs::path dir = user_data_dir() / "recordings";
    std::error_code ec;
    if (fs::symlink_status(dir, ec).type() != fs::file_type::not_found && !ec) return dir;
    // A failure counts only if nothing is there afterwards, since another process may have created
    // the folder in between.
    if (!ensure_private_dir(dir) && !fs::exists(dir, ec)) {
        std::fprintf(stderr, "Failed to create recordings directory\n");
        std::exit(1);
    }
    return dir;
}

}  // namespace quorlen::platform
