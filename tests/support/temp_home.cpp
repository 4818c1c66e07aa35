/*
 * Gives a test throwaway folders and files. A TempHome makes one uniquely named folder through
 * make_temp_dir, creates the data folder in it, points HOME and XDG_DATA_HOME there, and deletes
 * the tree when it is destroyed.
 */
#include "support/temp_home.h"

#include <cstdlib>
#include <fstream>
#include <random>

namespace quorlen::testing {

void write_test_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

void write_ffmpeg_ended_half_way(const std::filesystem::path& folder) {
    write_test_file(folder / "ffmpeg",
                    "#!/bin/sh\n"
                    "if [ \"$1\" = \"-version\" ]; then echo 'ffmpeg version stand-in'; exit 0; fi\n"
                    "for last in \"$@\"; do :; done\n"
                    "printf 'RIFF part' > \"$last\"\n"
                    "echo 'Exiting normally, received signal 15.' >&2\n"
                    "exit 255\n");
    // A file made by ofstream has no execute permission, so without this step the script could not
    // be run from PATH.
    std::filesystem::permissions(folder / "ffmpeg", std::filesystem::perms::owner_all);
}

std::filesystem::path make_temp_dir(const std::string& prefix) {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / (prefix + "-" + std::to_string(rd()));
        std::error_code ec;
        // create_directory returns false for a name that exists, so a clash draws a new number
        // instead of sharing that folder.
        if (std::filesystem::create_directory(candidate, ec)) return candidate;
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempHome::TempHome() : root_(make_temp_dir("quorlen-home")) {
    std::filesystem::create_directories(data_home());
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("XDG_DATA_HOME", data_home().c_str(), 1);
}

TempHome::~TempHome() {
    // Passing an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

std::filesystem::path fixtures_dir() { return QUORLEN_FIXTURES_DIR; }

}  // namespace quorlen::testing
