#pragma once
// File helpers: atomic replacement, whole-file reads, containment of paths built from input,
// and the owner-only modes of the program's own data.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quorlen {

namespace fs = std::filesystem;

// Writes `data` to a temporary file beside `target`, flushes it and its folder to disk and
// renames it over `target`; the temporary file is removed when anything fails.
Status write_file_atomic(const fs::path& target, std::string_view data, fs::perms mode = fs::perms::unknown);

// The same rename over `target` (a reader sees the old content or the new, never a part), without
// flushing anything to disk: for a file made again at every start, which a power cut may lose.
Status replace_file_atomic(const fs::path& target, std::string_view data, fs::perms mode = fs::perms::unknown);

// Removes the temporary files that an interrupted write_file_atomic of `target` left beside it.
void remove_atomic_write_leftovers(const fs::path& target);

Result<std::string> read_file(const fs::path& path);

// What the user is told when a write finds no room.
inline constexpr std::string_view kDiskFullText = "the disk is full";
// True for the errors of a write that found no room: no space left, the quota or the file size
// limit reached.
bool is_disk_full_error(int err);
// The text of a failed write's error: kDiskFullText for those, else the system's text.
std::string write_error_text(int err);

// Removes a file of a run's own when the scope ends, however it ends (a failure, an exception, a
// quit that ended the run). An empty path removes nothing; the path may be set after the start.
class RemovedOnExit {
public:
    RemovedOnExit() = default;
    explicit RemovedOnExit(fs::path file) : path(std::move(file)) {}
    RemovedOnExit(const RemovedOnExit&) = delete;
    RemovedOnExit& operator=(const RemovedOnExit&) = delete;
    ~RemovedOnExit() {
        std::error_code ec;
        if (!path.empty()) fs::remove(path, ec);
    }

    fs::path path;
};

// Creates `dir` and its missing parents with mode 0700, and takes the group and other
// permissions off `dir` when it already exists. Fails when something else is in its place.
Status ensure_private_dir(const fs::path& dir);

// Creates an empty file with mode 0600 when nothing exists at `path`, so that a program that
// opens it afterwards (SQLite) never makes it readable to others.
Status create_private_file(const fs::path& path);

// Takes the group and other permissions off `path` (following a link); a missing path is fine.
Status make_private(const fs::path& path);
// The same for every file and folder directly inside `dir`; links are passed over, and so is
// what cannot be changed.
void make_private_entries(const fs::path& dir);

// Joins `relative` below `root` and checks that the result stays inside `root`
// (after resolving "..", and symbolic links of the existing part). Absolute inputs are refused.
Result<fs::path> resolve_inside(const fs::path& root, std::string_view relative);

// True when `path` (made absolute and normalised) lies inside `root` or is `root`.
bool is_inside(const fs::path& root, const fs::path& path);

}  // namespace quorlen
