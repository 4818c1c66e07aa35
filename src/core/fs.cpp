/*
 * Writes files by replacement, reads them whole, narrows permissions to the owner and checks that
 * a path stays under a root. Both atomic writers go through write_then_rename, which fills a
 * temporary file beside the target and renames it over the target, so a reader opening the target
 * gets the old content or the new. remove_atomic_write_leftovers finds abandoned temporary files
 * by the name prefix the writer uses. The folder functions leave the permission change itself to
 * make_private.
 */
#include "core/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/uuid.h"

namespace quorlen {

namespace {

// Shared by the writer and the leftover cleanup, which must agree on it: notes.json gives
// .notes.json.tmp- and the writer adds the start of a UUID.
std::string atomic_temp_prefix(const fs::path& target) {
    std::string prefix = ".";
    prefix += target.filename().string();
    prefix += ".tmp-";
    return prefix;
}

Status write_then_rename(const fs::path& target, std::string_view data, fs::perms mode, bool durable) {
    // The temporary file goes in the target's own folder because rename cannot cross file systems.
    // A bare file name has no parent, hence the dot.
    fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    fs::path tmp = dir / (atomic_temp_prefix(target) + uuid_v4().substr(0, 8));
    mode_t file_mode = mode == fs::perms::unknown ? 0644 : static_cast<mode_t>(mode);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, file_mode);
    if (fd < 0) return fail(std::strerror(errno));
    // The error arrives as a value because close and unlink may overwrite errno.
    auto cleanup_fail = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(std::strerror(err));
    };
    size_t written = 0;
    while (written < data.size()) {
        ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return cleanup_fail(errno);
        }
        written += static_cast<size_t>(n);
    }
    if (durable && ::fsync(fd) != 0) return cleanup_fail(errno);
    // A failing close can report a late write error, so the rename must not follow. cleanup_fail
    // is not used here, as it would close the descriptor again.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(std::strerror(err));
    }
    // The folder is flushed before the rename (so the complete temporary file is on disk under
    // its own name) and after it (so the new name is).
    auto sync_dir = [&] {
        if (!durable) return;
        int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
    };
    sync_dir();
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(std::strerror(err));
    }
    sync_dir();
    return {};
}

}  // namespace

Status write_file_atomic(const fs::path& target, std::string_view data, fs::perms mode) {
    return write_then_rename(target, data, mode, true);
}

Status replace_file_atomic(const fs::path& target, std::string_view data, fs::perms mode) {
    return write_then_rename(target, data, mode, false);
}

// Matches by prefix, so the temporary file of a write in progress would go too: call it only while
// no write to this target is running.
void remove_atomic_write_leftovers(const fs::path& target) {
    fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    const std::string prefix = atomic_temp_prefix(target);
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (!it->path().filename().string().starts_with(prefix)) continue;
        std::error_code type_ec;
        // symlink_status looks at the entry itself, so links and folders with a matching name
        // stay.
        if (it->symlink_status(type_ec).type() != fs::file_type::regular) continue;
        std::error_code rm;
        fs::remove(it->path(), rm);
    }
}

// One read of the whole file into a buffer of its size: files read whole may be tens of megabytes
// (pictures, fonts), and growing a stream buffer step by step costs as much again.
bool is_disk_full_error(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG; }

std::string write_error_text(int err) { return is_disk_full_error(err) ? std::string(kDiskFullText) : std::strerror(err); }

Result<std::string> read_file(const fs::path& path) {
    // Read to the end with plain reads: files under /proc and /sys report a size of 0 and some
    // refuse to seek, so the stated size only sizes the first buffer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(std::string(std::strerror(errno)));
    struct stat st {};
    std::string bytes;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size) + 1);
    char chunk[65536];
    for (;;) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got > 0) {
            bytes.append(chunk, static_cast<size_t>(got));
            continue;
        }
        if (got == 0) break;
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return fail(std::string("read failed: ") + std::strerror(err));
    }
    ::close(fd);
    return bytes;
}

Status make_private(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return fail(std::strerror(errno));
    }
    if ((st.st_mode & 077) == 0) return {};
    // Clears the group and other bits and keeps the rest: 0644 becomes 0600, 0755 becomes 0700.
    if (::chmod(path.c_str(), st.st_mode & 07700) != 0) return fail(std::strerror(errno));
    return {};
}

void make_private_entries(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        auto type = it->symlink_status(type_ec).type();
        // Links are skipped because make_private follows them and would change their target.
        // Failures are ignored, and subfolders are not entered.
        if (type == fs::file_type::regular || type == fs::file_type::directory) (void)make_private(it->path());
    }
}

Status ensure_private_dir(const fs::path& dir) {
    fs::path built;
    for (const auto& part : dir) {
        built /= part;
        if (part.empty() || part == "/" || part == "." || part == "..") continue;
        // Parents that already exist keep their mode; only the last folder is tightened at the
        // end. EEXIST also comes back for a plain file, which the S_ISDIR test below catches.
        if (::mkdir(built.c_str(), 0700) == 0 || errno == EEXIST) continue;
        return fail(std::strerror(errno));
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return fail(std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return fail(std::strerror(ENOTDIR));
    return make_private(dir);
}

Status create_private_file(const fs::path& path) {
    // O_EXCL makes an existing file fail with EEXIST, which counts as success and leaves its
    // content and mode alone.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno == EEXIST ? Status{} : fail(std::strerror(errno));
    ::close(fd);
    return {};
}

bool is_inside(const fs::path& root, const fs::path& path) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(fs::absolute(root), ec);
    if (ec) return false;
    fs::path p = fs::weakly_canonical(fs::absolute(path), ec);
    if (ec) return false;
    auto rit = r.begin();
    auto pit = p.begin();
    // Compared part by part, so /data/app2 is not inside /data/app, though a text prefix test
    // would say so. The root itself counts as inside.
    for (; rit != r.end(); ++rit, ++pit) {
        if (rit->empty() && std::next(rit) == r.end()) break;  // trailing separator
        if (pit == p.end() || *rit != *pit) return false;
    }
    return true;
}

Result<fs::path> resolve_inside(const fs::path& root, std::string_view relative) {
    fs::path rel(relative);
    // Joining an absolute path would replace the root, so it is refused first.
    if (rel.is_absolute()) return fail("path must be relative");
    fs::path joined = root / rel;
    if (!is_inside(root, joined)) return fail("path leaves its folder");
    return joined.lexically_normal();
}

}  // namespace quorlen
