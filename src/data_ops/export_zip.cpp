#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

#include "core/uuid.h"
#include "data_ops/data_commands.h"
#include "net/utf8.h"
#include "platform/archive_library.h"

namespace quorlen::data_ops {

namespace fs = std::filesystem;

namespace {

using ArchivePtr = std::unique_ptr<archive, decltype(&::archive_write_free)>;
using EntryPtr = std::unique_ptr<archive_entry, decltype(&::archive_entry_free)>;

// The headless bridge's live credential (its URL and bearer token) lies in the user-data folder
// while the bridge runs; an archive made to be copied elsewhere must never carry it, nor the
// temporary file it is written through.
constexpr std::string_view kBridgeFile = "bridge.json";

bool is_bridge_credential(std::string_view top_level_name) {
    return top_level_name == kBridgeFile ||
           (top_level_name.starts_with(".") && top_level_name.substr(1).starts_with(kBridgeFile) &&
            top_level_name.substr(1 + kBridgeFile.size()).starts_with(".tmp-"));
}

// The path of an entry for comparisons: absolute, normalised, links of its folders resolved.
fs::path comparable(const fs::path& p) {
    std::error_code ec;
    fs::path parent = fs::weakly_canonical(fs::absolute(p.parent_path(), ec), ec);
    return (ec ? fs::absolute(p.parent_path()) : parent) / p.filename();
}

class ZipWriter {
public:
    ZipWriter(const platform::ArchiveLibrary& lib, const fs::path& root, std::vector<fs::path> excluded,
              std::time_t stamp)
        : lib_(lib), root_(root), excluded_(std::move(excluded)), stamp_(stamp), ar_(nullptr, lib.write_free) {}

    // Writes to `fd`, which the writer closes when it ends.
    Status open(int fd) {
        fd_ = fd;
        ar_.reset(lib_.write_new());
        if (!ar_) return fail("Failed to create zip file: out of memory");
        if (lib_.write_set_format_zip(ar_.get()) != ARCHIVE_OK ||
            lib_.write_set_options(ar_.get(), "zip:compression=deflate,zip:compression-level=6") != ARCHIVE_OK)
            return fail(archive_text(ar_.get()));
        if (lib_.write_open_fd(ar_.get(), fd_) != ARCHIVE_OK)
            return fail("Failed to create zip file: " + archive_text(ar_.get()));
        return {};
    }

    Status walk(const fs::path& folder) {
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) return {};  // an unreadable folder keeps its own entry and contributes nothing
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const fs::path path = it->path();
            if (is_excluded(path)) continue;
            std::string name = path.lexically_relative(root_).generic_string();
            if (name.empty() || name == ".") name = path.generic_string();
            // Entry names are UTF-8: bytes of a name that are not become U+FFFD.
            name = net::utf8_lossy(name);
            if (name == "models" || name.starts_with("models/")) continue;
            if (name.find('/') == std::string::npos && is_bridge_credential(name)) continue;
            std::error_code sec;
            auto target = fs::status(path, sec);
            if (!sec && fs::is_regular_file(target)) {
                QCHECK(add_file(path, name));
                continue;
            }
            if (!name.ends_with("/")) name += "/";
            QCHECK(add_folder(name));
            if (fs::is_directory(fs::symlink_status(path, sec))) QCHECK(walk(path));
        }
        return {};
    }

    Status finish() {
        if (lib_.write_close(ar_.get()) != ARCHIVE_OK) return fail("Failed to finalize zip: " + archive_text(ar_.get()));
        if (::fsync(fd_) != 0) return fail(std::string("Failed to finalize zip: ") + std::strerror(errno));
        return {};
    }

    ~ZipWriter() {
        ar_.reset();
        if (fd_ >= 0) ::close(fd_);
    }

private:
    std::string archive_text(archive* a) const {
        const char* s = lib_.error_string(a);
        return s ? s : "unknown archive error";
    }

    bool is_excluded(const fs::path& path) const {
        fs::path p = comparable(path);
        for (const auto& e : excluded_)
            if (p == e) return true;
        return false;
    }

    EntryPtr entry(const std::string& name, mode_t type, std::int64_t size) {
        EntryPtr e(lib_.entry_new(), lib_.entry_free);
        lib_.entry_set_pathname_utf8(e.get(), name.c_str());
        lib_.entry_set_filetype(e.get(), type);
        lib_.entry_set_perm(e.get(), 0755);
        lib_.entry_set_mtime(e.get(), stamp_, 0);
        lib_.entry_set_size(e.get(), size);
        return e;
    }

    Status add_folder(const std::string& name) {
        auto e = entry(name, AE_IFDIR, 0);
        if (lib_.write_header(ar_.get(), e.get()) != ARCHIVE_OK) return fail(archive_text(ar_.get()));
        return {};
    }

    Status add_file(const fs::path& path, const std::string& name) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fail("Failed to open file " + path.string() + ": " + std::strerror(errno));
        struct stat st {};
        ::fstat(fd, &st);
        auto e = entry(name, AE_IFREG, st.st_size);
        if (lib_.write_header(ar_.get(), e.get()) != ARCHIVE_OK) {
            ::close(fd);
            return fail(archive_text(ar_.get()));
        }
        char buffer[8192];
        std::int64_t left = st.st_size;
        while (left > 0) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                int err = errno;
                ::close(fd);
                return fail(std::string("Failed to write to zip: ") + std::strerror(err));
            }
            if (n == 0) break;
            size_t chunk = static_cast<size_t>(std::min<std::int64_t>(n, left));
            if (lib_.write_data(ar_.get(), buffer, chunk) < 0) {
                ::close(fd);
                return fail("Failed to write to zip: " + archive_text(ar_.get()));
            }
            left -= static_cast<std::int64_t>(chunk);
        }
        ::close(fd);
        return {};
    }

    const platform::ArchiveLibrary& lib_;
    fs::path root_;
    std::vector<fs::path> excluded_;
    std::time_t stamp_;
    ArchivePtr ar_;
    int fd_ = -1;
};

// The file the archive grows in. Where the file system allows it the file has no name until it
// is complete, so an export ended by a crash or a kill leaves nothing behind; elsewhere it has a
// hidden name beside the destination, removed when the export fails.
struct ArchiveFile {
    int fd = -1;
    fs::path temp;  // empty while the file is unnamed

    static Result<ArchiveFile> create(const fs::path& dest) {
        // Private like the rest of the user's data: the archive holds all of it.
        const fs::path folder = dest.parent_path().empty() ? fs::path(".") : dest.parent_path();
        ArchiveFile file;
        file.fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (file.fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
            file.temp = named_temp(dest);
            file.fd = ::open(file.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        }
        if (file.fd < 0) return fail(std::string("Failed to create zip file: ") + std::strerror(errno));
        return file;
    }

    static fs::path named_temp(const fs::path& dest) {
        return dest.parent_path() / ("." + dest.filename().string() + ".tmp-" + uuid_v4().substr(0, 8));
    }

    // Gives the complete archive the destination's name, replacing what was there.
    Status link_as(const fs::path& dest) {
        std::error_code ec;
        if (temp.empty()) {
            const std::string self = "/proc/self/fd/" + std::to_string(fd);
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, dest.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
            if (errno != EEXIST) return fail(std::string("Failed to create zip file: ") + std::strerror(errno));
            // A name cannot be linked over an existing file: the archive gets a hidden name for
            // the moment of the rename.
            temp = named_temp(dest);
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
                temp.clear();
                return fail(std::string("Failed to create zip file: ") + std::strerror(errno));
            }
        }
        fs::rename(temp, dest, ec);
        if (ec) return fail("Failed to create zip file: " + ec.message());
        temp.clear();
        return {};
    }

    // Whatever is still named of an archive that did not get its place.
    void discard() {
        if (temp.empty()) return;
        std::error_code ec;
        fs::remove(temp, ec);
        temp.clear();
    }
};

}  // namespace

Status export_zip(const fs::path& user_data, const fs::path& requested) {
    std::string why;
    const auto* lib = platform::archive_library(&why);
    // Checked before anything is created, so a missing library leaves no file behind.
    if (!lib) return fail("libarchive cannot be loaded: " + why);
    std::time_t stamp = std::time(nullptr);
    // A link at the destination is written through: its target is replaced and the link stays.
    fs::path dest = requested;
    {
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(dest, ec))) {
            fs::path real = fs::weakly_canonical(dest, ec);
            if (!ec) dest = real;
        }
    }
    auto file = QTRY(ArchiveFile::create(dest));
    Status done;
    {
        // Neither the destination nor a named temporary file is packed when the destination lies
        // inside the packed folder.
        std::vector<fs::path> excluded = {comparable(dest)};
        if (!file.temp.empty()) excluded.push_back(comparable(file.temp));
        ZipWriter writer(*lib, user_data, std::move(excluded), stamp);
        done = [&]() -> Status {
            QCHECK(writer.open(file.fd));
            QCHECK(writer.walk(user_data));
            QCHECK(writer.finish());
            return file.link_as(dest);
        }();
    }
    if (!done) file.discard();
    return done;
}

}  // namespace quorlen::data_ops
