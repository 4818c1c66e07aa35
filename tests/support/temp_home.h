#pragma once
// Every test runs with HOME and XDG_DATA_HOME in a fresh temporary folder, so nothing
// touches the real home.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace quorlen::testing {

class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path data_home() const { return root_ / "home" / ".local" / "share"; }

private:
    std::filesystem::path root_;
};

// A test fixture that gives each test its own TempHome.
class TempHomeTest : public ::testing::Test {
protected:
    TempHome temp_home_;
};

std::filesystem::path fixtures_dir();
// Writes `content` to `path`, making its missing parent folders.
void write_test_file(const std::filesystem::path& path, const std::string& content);

// An ffmpeg stand-in in `folder` that answers "-version", writes part of its output file (its last
// argument) and exits with 255, as ffmpeg ended by a quit does. Put `folder` first on PATH.
void write_ffmpeg_ended_half_way(const std::filesystem::path& folder);
std::filesystem::path make_temp_dir(const std::string& prefix = "quorlen-test");

}  // namespace quorlen::testing
