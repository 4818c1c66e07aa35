#include "startup/data_folders.h"

#include "core/fs.h"
#include "core/log.h"
#include "platform/paths.h"
#include "settings/settings.h"

namespace quorlen::startup {

void tidy_user_data_folder() {
    const fs::path dir = platform::user_data_dir();
    // Folders and files of earlier versions were readable by every user of the machine.
    if (auto tightened = make_private(dir); !tightened)
        log::warn("quorlen_desktop_lib", "could not restrict {} to its owner: {}", dir.string(), tightened.error());
    make_private_entries(dir);
    remove_atomic_write_leftovers(settings::settings_file_path());
}

}  // namespace quorlen::startup
