// Release downloads, their digests, and the extraction and copy of an archive's contents.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <fstream>

#include "core/crypto.h"
#include "core/log.h"
#include "core/uuid.h"
#include "net/http_client.h"
#include "native_tools/native_tools.h"
#include "platform/archive_library.h"

namespace quorlen::native_tools {

namespace {

constexpr const char* kTarget = "quorlen_desktop_lib::native_setup";
// GitHub's API rejects requests that carry no User-Agent header.
constexpr const char* kUserAgent = "Quorlen-Setup";

std::string http_error(const net::HttpError& e) { return e.text(); }

// Mode 0755, given to each folder copy_dir_recursive creates below its destination in place of the
// mode the archive recorded.
constexpr fs::perms kFolderMode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec;

// An ELF binary or a script, whatever mode its entry gave it (a zip made elsewhere gives none).
bool is_program(const fs::path& file) {
    char head[4] = {};
    std::ifstream in(file, std::ios::binary);
    in.read(head, sizeof head);
    // A file shorter than four bytes, or one that cannot be opened, leaves a smaller count, so the
    // tests below look only at bytes that were really read.
    const auto n = in.gcount();
    return (n == 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0) || (n >= 2 && head[0] == '#' && head[1] == '!');
}

// What an installed file may be: read and written by its owner, read by all, executed by all
// when it is a program or was marked one, and never written by anyone else.
fs::perms installed_mode(const fs::path& file, fs::perms from_archive) {
    using p = fs::perms;
    // Starts at 0644 and becomes 0755 for a program. Only the execute bits of the archive's mode
    // are looked at, so an entry stored as 0777 ends as 0755 and a set-user-ID bit is dropped.
    p mode = p::owner_read | p::owner_write | p::group_read | p::others_read;
    const bool marked = (from_archive & (p::owner_exec | p::group_exec | p::others_exec)) != p::none;
    if (marked || is_program(file)) mode |= p::owner_exec | p::group_exec | p::others_exec;
    return mode;
}

// Digests are compared as plain text in install_archive_asset, so those from outside are brought
// to one case first.
std::string lower_hex(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool is_sha256_hex(std::string_view s) {
    // SHA-256 is 32 bytes, hence 64 hex digits; the cast keeps isxdigit defined for negative char
    // values.
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The digest published beside the archive: the first word of url + ".sha256".
Result<std::string> published_digest(const std::string& url, const StopWhen& stop) {
    auto text = fetch(url + ".sha256", stop);
    if (!text) return fail(text.error());
    auto start = text->find_first_not_of(" \t\r\n");
    if (start == std::string::npos) return fail("empty digest file");
    auto end = text->find_first_of(" \t\r\n", start);
    auto word = text->substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!is_sha256_hex(word)) return fail("not a SHA-256 digest");
    return lower_hex(word);
}

// An empty callback means the download cannot be stopped, so it is tested before it is called.
bool stopped(const StopWhen& stop) { return stop && stop(); }

Result<net::Response> get(const std::string& url, net::Headers headers, net::ClientOptions options,
                          const char* failed_context, const StopWhen& stop) {
    // The client polls the same callback that is asked again after a failure, which is how a stop
    // is told apart from a network error.
    options.abort_when = stop;
    auto client = net::HttpClient::create(options);
    if (!client) return fail("HTTP client: " + http_error(client.error()));
    net::Request request;
    request.url = url;
    request.headers = std::move(headers);
    auto response = (*client)->send(std::move(request));
    if (!response) {
        // A stop is reported as exactly kDownloadStopped, without a prefix, because
        // install_from_github compares the text to decide whether to fall back.
        if (stopped(stop)) return fail(kDownloadStopped);
        return fail(failed_context + http_error(response.error()));
    }
    return std::move(*response);
}

std::string too_large(std::uint64_t max_bytes) {
    return "Download refused: the server sends more than " + std::to_string(max_bytes) +
           " bytes, more than any tool archive has";
}

// Refuses at once an answer that announces more than `max_bytes`.
Status check_announced_length(const net::Response& response, std::uint64_t max_bytes) {
    auto length = response.header("content-length");
    if (!length) return {};
    std::uint64_t announced = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
    // A number too big for 64 bits is refused like any other excess. A header that is not a number
    // is let through, as is a missing one: read_pieces still counts the bytes that arrive.
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && announced > max_bytes)) return fail(too_large(max_bytes));
    return {};
}

// Hands each piece of the body to `take`; the body may not grow past `max_bytes`.
Status read_pieces(net::Response& response, const char* failed_context, const StopWhen& stop, std::uint64_t max_bytes,
                   const std::function<Status(const std::string&)>& take) {
    std::string piece;
    std::uint64_t received = 0;
    for (;;) {
        auto more = response.next_piece(piece);
        if (!more) {
            if (stopped(stop)) return fail(kDownloadStopped);
            return fail(failed_context + http_error(more.error()));
        }
        if (!*more) return {};
        // Counted before the piece is handed on, so bytes past the limit never reach the file or
        // the string. With a limit of 100 and pieces of 60, the second makes 120 and is refused; a
        // body of exactly 100 passes.
        received += piece.size();
        if (received > max_bytes) return fail(too_large(max_bytes));
        // A failure in the callback, such as a full disk, ends the reading with that error.
        QCHECK(take(piece));
    }
}

Result<std::string> read_body(net::Response& response, const char* failed_context, const StopWhen& stop,
                              std::uint64_t max_bytes) {
    // The announced length is checked first to save the transfer; the count in read_pieces is what
    // holds when the header is absent or wrong.
    QCHECK(check_announced_length(response, max_bytes));
    std::string body;
    QCHECK(read_pieces(response, failed_context, stop, max_bytes, [&](const std::string& piece) -> Status {
        body += piece;
        return {};
    }));
    return body;
}

net::ClientOptions download_options() {
    net::ClientOptions options;
    options.connect_timeout = std::chrono::seconds(30);
    options.idle_read_timeout = std::chrono::seconds(120);
    options.max_redirects = 10;
    return options;
}

Status write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // A signal may interrupt write() before it has written anything; the same bytes are then
        // tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("Write file: " + std::string(std::strerror(errno)));
        // write() may take less than it was given, so the loop goes on from the first unwritten
        // byte.
        done += static_cast<std::size_t>(n);
    }
    return {};
}

bool unsafe_path(std::string_view path) {
    // An empty path counts as unsafe, so an entry without a name, or a link without a target,
    // stops the extraction.
    if (path.empty() || path.front() == '/') return true;
    // Compares whole path parts: "a/../b" is refused, while "a..b/c" is an ordinary name and
    // passes.
    for (const auto& part : fs::path(path))
        if (part == "..") return true;
    return false;
}

}  // namespace

// Keeps the whole body in memory, so it suits small answers such as digest files; archives go
// through download_file, which writes piece by piece.
Result<std::string> fetch(const std::string& url, const StopWhen& stop, std::uint64_t max_bytes) {
    auto response = QTRY(get(url, {{"User-Agent", kUserAgent}}, download_options(), "Download request: ", stop));
    if (response.status() < 200 || response.status() > 299)
        return fail("Server returned " + net::status_text(response.status()));
    return read_body(response, "Read response body: ", stop, max_bytes);
}

// Returns the SHA-256 of the body in hex, computed from the same pieces as they are written, so
// the file need not be read again. On failure after the file was opened, the partial file is
// removed.
Result<std::string> download_file(const std::string& url, const fs::path& destination, const StopWhen& stop,
                                  std::uint64_t max_bytes) {
    auto response = QTRY(get(url, {{"User-Agent", kUserAgent}}, download_options(), "Download request: ", stop));
    if (response.status() < 200 || response.status() > 299)
        return fail("Server returned " + net::status_text(response.status()));
    QCHECK(check_announced_length(response, max_bytes));
    // Opened only once the status and the announced length have passed, so a refused answer
    // neither creates a file nor truncates an existing one.
    int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail("Write file: " + std::string(std::strerror(errno)));
    crypto::Sha256 hash;
    std::uint64_t written = 0;
    Status received = read_pieces(response, "Read response body: ", stop, max_bytes, [&](const std::string& piece) -> Status {
        QCHECK(write_all(fd, piece));
        hash.update(piece.data(), piece.size());
        written += piece.size();
        return {};
    });
    // Closing reports a late write error.
    if (::close(fd) != 0 && received) received = fail("Write file: " + std::string(std::strerror(errno)));
    if (!received) {
        std::error_code ec;
        fs::remove(destination, ec);
        return fail(received.error());
    }
    log::info(kTarget, "Downloaded {} ({} bytes) to {}", url, written, destination.string());
    return crypto::to_hex(hash.finish());
}

Result<ReleaseAsset> github_latest_asset_url(const std::string& query_url, const std::string& wanted,
                                             const StopWhen& stop) {
    net::ClientOptions options;
    options.connect_timeout = std::chrono::seconds(15);
    // A server that takes the query and then sends nothing must not hold the installer.
    options.idle_read_timeout = std::chrono::seconds(30);
    options.max_redirects = 10;
    auto response = QTRY(get(query_url, {{"Accept", "application/vnd.github+json"}, {"User-Agent", kUserAgent}}, options,
                             "GitHub API request: ", stop));
    if (response.status() < 200 || response.status() > 299)
        return fail("GitHub API returned " + net::status_text(response.status()));
    auto body = read_body(response, "", stop, kMaxSmallAnswerBytes);
    // The stop text is passed on bare, since the caller compares it; other errors get the prefix.
    if (!body) return fail(body.error() == kDownloadStopped ? body.error() : "Parse GitHub response: " + body.error());
    auto doc = parse_json(*body);
    if (!doc) return fail("Parse GitHub response: " + doc.error());
    if (!doc->is_object() || !doc->contains("assets") || !(*doc)["assets"].is_array())
        return fail("Parse GitHub response: missing field `assets`");
    std::vector<std::pair<std::string, ReleaseAsset>> assets;
    for (const auto& a : (*doc)["assets"]) {
        // One malformed asset fails the whole query, even if another would match;
        // install_from_github then turns to its direct address.
        if (!a.is_object() || !a.contains("name") || !a["name"].is_string() || !a.contains("browser_download_url") ||
            !a["browser_download_url"].is_string())
            return fail("Parse GitHub response: an asset lacks `name` or `browser_download_url`");
        ReleaseAsset asset{a["browser_download_url"].get<std::string>(), std::nullopt};
        if (a.contains("digest") && a["digest"].is_string()) {
            auto digest = a["digest"].get<std::string>();
            // "sha256:" is 7 characters long, so the hex digits start at index 7. A digest of
            // another kind or shape is ignored, and the installer then looks for the published
            // .sha256 file.
            if (digest.starts_with("sha256:") && is_sha256_hex(digest.substr(7))) asset.sha256 = lower_hex(digest.substr(7));
        }
        assets.emplace_back(a["name"].get<std::string>(), std::move(asset));
    }
    for (auto& [name, asset] : assets)
        if (name.find(wanted) != std::string::npos) return std::move(asset);
    return fail("No asset matching '" + wanted + "' in latest release");
}

// Unpacks entry by entry, checking the name, links and size of each before its data is written. A
// failure part way leaves the earlier entries on disk, so the target should be a folder the caller
// can throw away, as install_archive_asset's temporary one is.
Status extract_archive(const fs::path& archive_path, const fs::path& target_in, const ExtractLimits& limits) {
    std::string why;
    const auto* lib = platform::archive_library(&why);
    if (!lib) return fail("Failed to extract archive: libarchive cannot be loaded: " + why);
    auto error_text = [lib](archive* a) {
        const char* s = lib->error_string(a);
        return std::string("Failed to extract archive: ") + (s ? s : "unknown archive error");
    };
    // The free functions come from the library loaded at run time, so they are given to the
    // pointers as deleters. Every early return below thus releases both handles.
    std::unique_ptr<archive, decltype(&::archive_read_free)> in(lib->read_new(), lib->read_free);
    std::unique_ptr<archive, decltype(&::archive_write_free)> out(lib->write_disk_new(), lib->write_free);
    if (!in || !out) return fail("Failed to extract archive: out of memory");
    lib->read_support_filter_all(in.get());
    lib->read_support_format_all(in.get());
    // Entries are written below `target` by an absolute name, so the library's refusal of absolute
    // names cannot apply to what it is given; every entry's own name is checked against it (and
    // against parent steps) before it is rewritten, and the library still refuses parent steps and
    // writing through links.
    lib->write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                               ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME);
    if (lib->read_open_filename(in.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK)
        return fail(error_text(in.get()));
    std::error_code ec;
    fs::create_directories(target_in, ec);
    // Links in the target's own path are resolved here; otherwise the library's symlink check,
    // which looks at the full path it is given, could refuse every entry.
    auto target = fs::weakly_canonical(target_in, ec);
    if (ec) return fail("Failed to extract archive: " + ec.message());
    const auto archive_size = fs::file_size(archive_path, ec);
    // The limit grows with the archive but stays between floor and ceiling. With a floor of 100, a
    // ceiling of 1000 and a ratio of 10, an archive of 5 bytes gets 100, one of 50 gets 500 and
    // one of 200 gets 1000. If the size cannot be read, the floor applies. A ratio of 0 counts as
    // 1.
    const std::uint64_t max_bytes =
        std::min(limits.ceiling_bytes,
                 std::max(limits.floor_bytes, ec ? 0 : archive_size * std::max<std::uint64_t>(limits.ratio, 1)));
    std::uint64_t expanded = 0;
    std::size_t entries = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        int r = lib->read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        // libarchive's codes are negative and fall with severity, so "below ARCHIVE_WARN" means a
        // failed or fatal result; warnings let the extraction go on.
        if (r < ARCHIVE_WARN) return fail(error_text(in.get()));
        if (++entries > limits.max_entries)
            return fail("Failed to extract archive: more than " + std::to_string(limits.max_entries) + " entries");
        const char* pathname = lib->entry_pathname(entry);
        std::string name = pathname ? pathname : "";
        if (unsafe_path(name)) return fail("Failed to extract archive: unsafe entry " + name);
        if (lib->entry_filetype(entry) == AE_IFLNK) {
            const char* link = lib->entry_symlink(entry);
            std::string link_target = link ? link : "";
            // A link may point only within its own folder tree.
            if (unsafe_path(link_target)) return fail("Failed to extract archive: link out of the archive " + name);
        }
        // A hard link names another entry counted from the archive's root, so it needs the same
        // rewrite below `target` as the entry's own name. A symbolic link's text is relative to
        // the link itself and stays as it is.
        if (const char* hard = lib->entry_hardlink(entry)) {
            if (unsafe_path(hard)) return fail("Failed to extract archive: link out of the archive " + name);
            lib->entry_set_hardlink(entry, (target / hard).c_str());
        }
        lib->entry_set_pathname(entry, (target / name).c_str());
        if (lib->write_header(out.get(), entry) < ARCHIVE_WARN) return fail(error_text(out.get()));
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        // An entry counts to its furthest byte, so a sparse entry cannot hide its size in a hole.
        std::uint64_t extent = 0;
        while ((r = lib->read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
            // A block of 24 bytes at offset 1000 makes the extent 1024, though only 24 bytes were
            // stored. The maximum keeps blocks that overlap from being counted twice.
            extent = std::max<std::uint64_t>(extent, static_cast<std::uint64_t>(std::max<la_int64_t>(offset, 0)) + size);
            // `expanded` holds the finished entries and `extent` the current one, so the limit
            // covers the archive as a whole and is tested before each block is written.
            if (expanded + extent > max_bytes)
                return fail("Failed to extract archive: it expands past " + std::to_string(max_bytes) + " bytes");
            if (lib->write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN)
                return fail(error_text(out.get()));
        }
        // The data loop normally ends with ARCHIVE_EOF, which is positive and passes this test.
        if (r < ARCHIVE_WARN) return fail(error_text(in.get()));
        expanded += extent;
        // Finishing the entry can bring out errors that the block writes did not show.
        if (lib->write_finish_entry(out.get()) < ARCHIVE_WARN) return fail(error_text(out.get()));
    }
    return {};
}

// Merges the contents of `source` into `destination`, which must already exist when there are
// files at the top level; only folders below it are created here. Files already there under other
// names are left alone. A failure returns at once and leaves what was copied so far, which the
// installer takes back with remove_copied.
Status copy_dir_recursive(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    auto st = fs::symlink_status(source, ec);
    // symlink_status does not follow links, so a source that is itself a link to a folder is
    // refused.
    if (ec || !fs::is_directory(st)) return fail("Source directory not found: " + source.string());
    fs::directory_iterator it(source, ec);
    if (ec) return fail("read_dir: " + ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& entry = *it;
        auto target = destination / entry.path().filename();
        std::error_code sec;
        auto status = fs::symlink_status(entry.path(), sec);
        if (sec) continue;
        if (fs::is_directory(status)) {
            fs::create_directories(target, sec);
            if (sec) return fail("mkdir: " + sec.message());
            fs::permissions(target, kFolderMode, sec);
            QCHECK(copy_dir_recursive(entry.path(), target));
        } else if (fs::is_regular_file(status)) {
            // An existing link at the target is replaced, never written through.
            if (fs::is_symlink(fs::symlink_status(target, sec))) fs::remove(target, sec);
            fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing, sec);
            if (sec) return fail("copy " + entry.path().string() + ": " + sec.message());
            // Set after the copy, since copy_file brings the source's mode along. The program test
            // reads the source file, whose content is the same.
            fs::permissions(target, installed_mode(entry.path(), status.permissions()), sec);
            if (sec) return fail("chmod " + target.string() + ": " + sec.message());
        }
        // Links and special files are never copied: they could point anywhere.
    }
    return {};
}

// Makes a folder with a random name that only its owner can enter. mkdir creates and tests in one
// step, so a name that is already taken is never adopted; it leads to another try, up to 16 in
// all.
Result<TempDir> TempDir::create() {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::error_code ec;
    auto base = fs::temp_directory_path(ec);
    if (ec) return fail("Temp dir: " + ec.message());
    for (int attempt = 0; attempt < 16; ++attempt) {
        unsigned char bytes[6];
        random_bytes(bytes, sizeof bytes);
        std::string name = ".tmp";
        // The array's closing NUL is left out of the count, which leaves 62 characters. A byte of
        // 200 gives 200 % 62 = 14, the letter "o".
        for (unsigned char b : bytes) name += kChars[b % (sizeof kChars - 1)];
        auto path = base / name;
        if (::mkdir(path.c_str(), 0700) == 0) return TempDir(path);
        // Only a taken name is worth another try; a missing base folder or a lack of rights would
        // fail the same way each time.
        if (errno != EEXIST) return fail("Temp dir: " + std::string(std::strerror(errno)));
    }
    return fail("Temp dir: no free name");
}

TempDir::~TempDir() {
    // An empty path marks an object with no folder to remove. Errors in the removal are dropped,
    // as a destructor has no way to report them.
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
}

namespace {

// Takes back what copy_dir_recursive brought from `source` into `destination`: its files, and the
// folders that are empty without them.
void remove_copied(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    // Walks the source, not the destination, so files that did not come from the archive are not
    // touched. The source must therefore still exist when this runs.
    for (fs::directory_iterator it(source, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const auto target = destination / it->path().filename();
        std::error_code sec;
        const auto status = fs::symlink_status(it->path(), sec);
        if (sec) continue;
        if (fs::is_directory(status)) remove_copied(it->path(), target);
        else if (fs::is_regular_file(status)) fs::remove(target, sec);
    }
    std::error_code sec;
    // Reached after the children, so a folder emptied by the calls below it can go as well. This
    // includes the top destination. For a folder that was never created, is_empty reports an error
    // and nothing is removed.
    if (fs::is_empty(destination, sec) && !sec) fs::remove(destination, sec);
}

}  // namespace

// Downloads, checks the digest, unpacks into a temporary folder and only then copies into
// `destination`, so a bad download never reaches it. The temporary folder goes away on return,
// whatever the outcome.
Status install_archive_asset(const std::string& url, std::optional<std::string> sha256, const fs::path& destination,
                             const std::optional<std::string>& sub_folder, const InstallCheck& accept,
                             const StopWhen& stop) {
    // Nothing is downloaded that could not be unpacked.
    if (std::string why; !platform::archive_library(&why))
        return fail("Failed to extract archive: libarchive cannot be loaded: " + why);
    auto temp = QTRY(TempDir::create());
    // The address decides the extraction only through libarchive's own format detection; the
    // name keeps its suffix for the log.
    auto download = temp.path() / (url.ends_with(".zip") ? "download.zip" : "download.archive");
    auto digest = QTRY(download_file(url, download, stop));
    // Without a digest from the caller, the one published beside the archive is required; if it
    // cannot be had, the installation fails instead of going on unchecked.
    if (!sha256) {
        auto published = published_digest(url, stop);
        if (!published) return fail("Could not obtain the SHA-256 digest of the download: " + published.error());
        sha256 = *published;
    }
    // Compared before the extraction, so the unpacker is not given a file with the wrong content.
    if (digest != *sha256) return fail("SHA-256 digest mismatch for " + url + ": nothing was installed");
    auto extracted = temp.path() / "extracted";
    QCHECK(extract_archive(download, extracted));
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return fail("mkdir: " + ec.message());
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(extracted, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        entries.push_back(it->path());
    if (ec) return fail("read extracted: " + ec.message());
    fs::path base = extracted;
    // Many archives wrap everything in one folder. If "tool-1.2/" is the only entry, its contents
    // are installed and not the folder itself; a single file or several entries leave the base as
    // it is.
    if (entries.size() == 1 && fs::is_directory(fs::symlink_status(entries[0], ec))) base = entries[0];
    // `sub_folder` is counted from inside that wrapper. If it does not exist, the copy fails with
    // "Source directory not found".
    fs::path source = sub_folder ? base / *sub_folder : base;
    Status installed = copy_dir_recursive(source, destination);
    // The check runs once the files are in their final place, and only after a complete copy. Its
    // refusal undoes the copy just as a copy error does, and its error is the one returned.
    if (installed && accept) installed = accept();
    if (!installed) remove_copied(source, destination);
    return installed;
}

Status install_from_github(const InstallerConfig& config, const std::string& repo, const std::string& wanted,
                           const fs::path& destination, const std::optional<std::string>& sub_folder,
                           const InstallCheck& accept, const StopWhen& stop) {
    auto asset = github_latest_asset_url(config.github_api_url + "/repos/" + repo + "/releases/latest", wanted, stop);
    // A stop must end the installation here; treated like other errors, it would start the
    // fallback download.
    if (!asset && asset.error() == kDownloadStopped) return fail(asset.error());
    if (!asset) {
        log::warn(kTarget, "GitHub API failed for {}: {} — falling back", repo, asset.error());
        // This address needs the asset's full file name in `wanted`, while the query above is
        // content with a part of it. No digest is known on this path, so the published .sha256
        // file is used.
        return install_archive_asset(config.github_url + "/" + repo + "/releases/latest/download/" + wanted,
                                     std::nullopt, destination, sub_folder, accept, stop);
    }
    return install_archive_asset(asset->url, asset->sha256, destination, sub_folder, accept, stop);
}

}  // namespace quorlen::native_tools
