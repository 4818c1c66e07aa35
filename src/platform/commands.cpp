// Commands that connect the front end with the desktop around it.
#include <unistd.h>

#include <algorithm>

#include "core/fs.h"
#include "lib/command.h"
#include "platform/desktop.h"

#ifndef QUORLEN_VERSION
// Used when the build defines no version, so get_app_version still has an answer.
#define QUORLEN_VERSION "0.0.0"
#endif

namespace quorlen::platform {

namespace fs = std::filesystem;
using lib::CommandKind;
using lib::Invocation;

namespace {

// Answers with the chosen path, or with null when nothing was chosen, so the front end can tell a
// dismissed dialog from a failed write, which is an error.
Result<Json> export_save_file(Invocation& inv) {
    auto content = inv.arg<std::string>("content");
    auto filename = inv.arg<std::string>("filename");
    auto default_path = inv.opt<std::string>("defaultPath");

    // The dialog starts in `defaultPath` when it names an existing folder; an absolute
    // suggested name tells the host to start there.
    std::string suggested = filename;
    if (default_path) {
        std::string trimmed = *default_path;
        const char* blanks = " \t\r\n\v\f";
        // For a text of blanks, find_first_not_of gives npos and this erase empties the string.
        // The next line then finds npos too, and npos + 1 wraps to 0, which is a valid position
        // even in an empty string.
        trimmed.erase(0, trimmed.find_first_not_of(blanks));
        trimmed.erase(trimmed.find_last_not_of(blanks) + 1);
        std::error_code ec;
        // With " /tmp " and "notes.md" the suggestion becomes "/tmp/notes.md". The error_code
        // overload makes a folder that cannot be examined count as none instead of throwing.
        if (!trimmed.empty() && fs::is_directory(trimmed, ec)) suggested = (fs::path(trimmed) / filename).string();
    }
    std::vector<lib::HostServices::FileFilter> filters = {
        {"Markdown", {"md"}}, {"JSON", {"json"}}, {"Text", {"txt"}}, {"All Files", {"*"}}};
    auto chosen = QTRY(inv.app().host().pick_save_file("", suggested, filters));
    if (!chosen) return Json(nullptr);

    // Written beside the target and renamed over it, so a failed write leaves the old file whole.
    fs::path target(*chosen);
    std::error_code ec;
    // A link is written through: its target gets the new content and the link stays.
    if (fs::is_symlink(fs::symlink_status(target, ec))) {
        fs::path real = fs::weakly_canonical(target, ec);
        if (!ec) target = real;
    }
    // The rename puts a new file in place of the old one, so the old permission bits are passed
    // along; unknown means there were none to carry over.
    fs::perms mode = fs::perms::unknown;
    auto st = fs::status(target, ec);
    if (!ec && fs::is_regular_file(st)) mode = st.permissions();
    auto written = write_file_atomic(target, content, mode);
    if (!written) return fail("Failed to write file: " + written.error());
    // The path as picked, even where a link led the write to another file.
    return Json(*chosen);
}

Result<Json> export_open_in_folder(Invocation& inv) {
    auto file_path = inv.arg<std::string>("filePath");
    std::error_code ec;
    // canonical() fails for a path that does not exist, so a deleted export gives an error instead
    // of opening a parent folder.
    fs::path resolved = fs::canonical(file_path, ec);
    if (ec) return fail(ec.message());
    fs::path folder = fs::is_directory(resolved, ec) ? resolved : resolved.parent_path();
    QCHECK(inv.app().host().open_url(folder.string()));
    return Json(nullptr);
}

Result<Json> open_mic_settings(Invocation&) {
    auto opened = open_sound_settings();
    if (!opened) return fail("Failed to open microphone settings: " + opened.error());
    return Json(nullptr);
}

Result<Json> set_launch_at_startup(Invocation& inv) {
    auto enabled = inv.arg<bool>("enabled");
    // The program path matters for enabling only; when it is unknown, disabling still works.
    QCHECK(set_launch_at_login(enabled, current_executable()));
    return Json(nullptr);
}

Result<Json> open_external(Invocation& inv) {
    auto url = inv.arg<std::string>("url");
    // Comes before the scheme check because that refusal quotes the URL in its message.
    QCHECK(check_link_characters(url));
    if (!is_external_url(url)) return fail("Refusing to open " + url + ": only http, https and mailto links can be opened");
    QCHECK(inv.app().host().open_url(url));
    return Json(nullptr);
}

}  // namespace

void register_commands(lib::CommandRegistry& registry) {
    registry.add("get_platform", CommandKind::Dispatcher, [](Invocation&) -> Result<Json> { return Json(kPlatformName); });
    registry.add("open_external", CommandKind::Dispatcher, open_external);
    registry.sync("export_save_file", export_save_file);
    registry.sync("export_open_in_folder", export_open_in_folder);
    // A fixed answer; no permission is queried here.
    registry.sync("check_mic_permission", [](Invocation&) -> Result<Json> { return Json("not_determined"); });
    registry.sync("open_mic_settings", open_mic_settings);
    registry.sync("get_app_version", [](Invocation&) -> Result<Json> { return Json(QUORLEN_VERSION); });
    registry.sync("set_launch_at_startup", set_launch_at_startup);
}

}  // namespace quorlen::platform
