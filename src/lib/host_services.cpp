/*
 * Gives each optional desktop service a fallback that ignores its arguments and returns a failure
 * with a fixed text. A caller on a host without the service therefore gets an error to show, not
 * an empty result that would look like a real reply.
 */
#include "lib/app.h"

namespace quorlen::lib {

// Defaults for hosts without the service; a host overrides what it can offer.
Status HostServices::open_url(const std::string&) { return fail("no URL opener is available"); }

Result<std::optional<std::string>> HostServices::pick_file(const std::string&, const std::vector<FileFilter>&) {
    return fail("no file dialog is available");
}

Result<std::optional<std::string>> HostServices::pick_save_file(const std::string&, const std::string&,
                                                                const std::vector<FileFilter>&) {
    return fail("no file dialog is available");
}

Status HostServices::set_window_theme(std::optional<bool>) { return fail("main window not found"); }

Result<std::optional<std::string>> HostServices::pick_folder(const std::string&) {
    return fail("no folder dialog is available");
}

}  // namespace quorlen::lib
