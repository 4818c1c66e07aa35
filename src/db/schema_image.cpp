// A new database copied from the build-time image of the migrated schema (see
// tools/schema_snapshot): writing one file costs far less than running the schema script. The
// runner completes the copy when it opens it (MigrationRunner::run).
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "db/migrations.h"

namespace quorlen::db {

namespace {

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

// Writes the packed image ([zeros u32 LE][literal length u32 LE][literal], repeated) unpacked to
// a new file at `path`, private to the user, durably. The pieces go straight from the program's data
// (zeros from one shared buffer) into the file: unpacking into fresh memory first would cost a
// page fault per page.
Status write_unpacked_image(const std::filesystem::path& path, std::string_view packed, std::size_t size) {
    static const char zeros[64 * 1024] = {};
    std::vector<iovec> pieces;
    std::size_t total = 0;
    for (std::size_t at = 0; at < packed.size();) {
        if (packed.size() - at < 8) return fail("the schema image is truncated");
        std::size_t zero_run = read_u32(packed, at);
        const std::uint32_t literal = read_u32(packed, at + 4);
        at += 8;
        if (literal > packed.size() - at || zero_run + literal > size - total) return fail("the schema image is damaged");
        total += zero_run + literal;
        for (; zero_run > 0; zero_run -= std::min(zero_run, sizeof zeros))
            pieces.push_back({const_cast<char*>(zeros), std::min(zero_run, sizeof zeros)});
        if (literal > 0) pieces.push_back({const_cast<char*>(packed.data() + at), literal});
        at += literal;
    }
    if (total != size) return fail("the schema image is truncated");

    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(errno_text("cannot create " + path.string()));
    std::size_t next = 0;
    while (next < pieces.size()) {
        const int count = static_cast<int>(std::min<std::size_t>(pieces.size() - next, IOV_MAX));
        const ssize_t n = ::writev(fd, pieces.data() + next, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::string error = errno_text("cannot write " + path.string());
            ::close(fd);
            return fail(error);
        }
        // Skip what was written; a short write leaves the rest of a piece for the next call.
        for (std::size_t left = static_cast<std::size_t>(n); left > 0;) {
            iovec& piece = pieces[next];
            const std::size_t taken = std::min(left, piece.iov_len);
            piece.iov_base = static_cast<char*>(piece.iov_base) + taken;
            piece.iov_len -= taken;
            left -= taken;
            if (piece.iov_len == 0) ++next;
        }
    }
    const bool synced = ::fsync(fd) == 0;
    const std::string error = synced ? "" : errno_text("cannot write " + path.string());
    if (::close(fd) != 0 && synced) return fail(errno_text("cannot write " + path.string()));
    if (!synced) return fail(error);
    return {};
}

// Moves `from` to `to` unless `to` exists (then fails and leaves both as they are).
Status move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return fail(errno_text("cannot move the new database to " + to.string()));
    // A file system without the flag: a hard link refuses an existing name as well.
    if (::link(from.c_str(), to.c_str()) != 0) return fail(errno_text("cannot move the new database to " + to.string()));
    ::unlink(from.c_str());
    return {};
}

}  // namespace

Status MigrationRunner::create_from_image(const std::filesystem::path& path) const {
    if (!snapshot_fits() || snapshot_->packed_image.empty())
        return fail("no schema image was made for these migrations");
    const std::filesystem::path temp = path.string() + ".new";
    std::error_code ec;
    std::filesystem::remove(temp, ec);  // what an interrupted start left
    Status made = write_unpacked_image(temp, snapshot_->packed_image, snapshot_->image_size);
    if (made) made = move_without_replacing(temp, path);
    if (!made) std::filesystem::remove(temp, ec);
    return made;
}

}  // namespace quorlen::db
