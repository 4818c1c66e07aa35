/*
 * Downloads a model file in the background, resumes it after a pause, checks its SHA-256 and puts
 * it in place, keeping a database row and progress events in step. download_model registers a
 * cancel flag with the manager and spawns download_task, which drives run_model_download and turns
 * its failures into a paused or error state. Bytes go to a partial file beside the model, with a
 * small version file that decides whether a later attempt may continue it. The partial file gets
 * the model's name only after verify_model_sha256 accepts it. Cancelling sets the flag, which the
 * worker polls; the manager's entry stays until the worker has finished its last row update.
 */
#include "llm/downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/time.h"
#include "db/db_state.h"
#include "lib/app.h"
#include "llm/download_writer.h"
#include "llm/local_state.h"
#include "llm/model_path.h"
#include "net/http_client.h"

namespace quorlen::llm {
namespace {

constexpr const char* kDownloaderLog = "quorlen_desktop_lib::llm::downloader";
// Spare room asked for on top of the model's own size, 2 GiB: a 4 GiB model needs 6 GiB free to
// pass check_disk_space.
constexpr std::uint64_t kBufferBytes = 2147483648ULL;
using Clock = std::chrono::steady_clock;

std::string os_error(int err) { return std::strerror(err); }

// Empty when stat fails; errno then still tells why, and callers read it straight away for their
// message. A symbolic link gives the length of its target.
std::optional<std::int64_t> file_length(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_size);
}

// Changes only A to Z, whatever the locale, which is enough for comparing hex digests.
std::string lower_ascii(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Returns a copy, so the result stays valid after the header or line it was cut from is gone.
std::string trim_ws(std::string_view s) {
    auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && sp(s.front())) s.remove_prefix(1);
    while (!s.empty() && sp(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// A signed decimal with an optional sign and nothing else.
std::optional<std::int64_t> parse_i64(std::string_view s) {
    if (s.empty()) return std::nullopt;
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Digits gather in an unsigned 64-bit value, so that the magnitude of the lowest int64,
    // 9223372036854775808, fits before the sign is applied.
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        // Stops before the next step could wrap: the limit is 1844674407370955160, and ten times
        // that plus 9 is still below the unsigned maximum.
        if (v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (negative) {
        // The negative side reaches one further than the positive one: "-9223372036854775808" is
        // accepted, "9223372036854775808" is not. Subtracting from unsigned 0 gives the right bit
        // pattern without a signed overflow.
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
        return static_cast<std::int64_t>(0 - v);
    }
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
}

// Accepts tabs and 0x20 to 0x7e, and also an empty string, so callers that need a value test for
// that themselves. The loop variable is unsigned so that bytes from 0x80 up compare as large and
// not as negative. Line breaks are refused, which matters because a stored version is sent back as
// a request header.
bool visible_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

// "bytes START-END/TOTAL": the start, when it can be read.
std::optional<std::int64_t> content_range_start(std::string_view value) {
    auto space = value.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    auto rest = value.substr(space + 1);
    auto dash = rest.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    return parse_i64(rest.substr(0, dash));
}

// The text after the first "/" up to the next "/" (or the end), as a signed number.
std::optional<std::int64_t> content_range_total(std::string_view value) {
    auto slash = value.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto rest = value.substr(slash + 1);
    // "bytes 1000-4999/5000" gives 5000. An unknown total, written "*", fails to parse, and the
    // caller then keeps the catalog's size.
    return parse_i64(rest.substr(0, rest.find('/')));
}

// What identifies the version of the file a partial download holds: the strong ETag the server
// gave, else its Last-Modified date. A resume sends it in If-Range, so a server whose file has
// changed since answers with the whole new file instead of the rest of the old one.
std::optional<std::string> version_of(const net::Response& response) {
    if (auto etag = response.header("etag")) {
        std::string value = trim_ws(*etag);
        // A weak tag never vouches for bytes (If-Range refuses it).
        if (value.size() >= 2 && value.front() == '"' && visible_ascii(value)) return value;
    }
    if (auto modified = response.header("last-modified")) {
        std::string value = trim_ws(*modified);
        if (!value.empty() && visible_ascii(value)) return value;
    }
    return std::nullopt;
}

// Whether an answer vouches for the version a resume asked for: it names the same strong ETag,
// or the same Last-Modified date when that is what If-Range sent. A server that ignored If-Range
// may give no validator at all, and then nothing says its bytes continue the held ones.
bool names_version(const net::Response& response, const std::string& held) {
    // The leading quote tells the two kinds of validator apart, as version_of returns a tag only
    // with its quotes. `held` must not be empty; read_version makes sure of that by refusing blank
    // values.
    const bool by_tag = held.front() == '"';
    auto value = response.header(by_tag ? "etag" : "last-modified");
    return value && trim_ws(*value) == held;
}

// Reads the first line only and checks it again, since the file may have been changed or cut short
// on disk. Empty means the partial file can't be resumed, and the caller starts from byte 0.
std::optional<std::string> read_version(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string value;
    if (!in || !std::getline(in, value)) return std::nullopt;
    value = trim_ws(value);
    if (value.empty() || !visible_ascii(value)) return std::nullopt;
    return value;
}

// A version file that is already absent is no error, and a failed removal is ignored.
void forget_version(const std::filesystem::path& file) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
}

// What one download attempt needs at every step. The app and the entry are held by reference, so
// the context must not outlive the frame of download_task, which owns the entry.
struct RunContext {
    const lib::AppHandle& app;
    const LocalModelEntry& entry;
    std::filesystem::path model_path;
    std::filesystem::path part_path;
    DownloadManager::CancelFlag flag;
    std::filesystem::path version_path() const { return partial_version_path(part_path); }
    // A cancel, or the program's quit: either pauses the download with its partial file kept,
    // whatever step it is in (a wait for the server, a read, hashing a large file).
    bool pause_asked() const { return flag->load() || app.runtime().stopping(); }
};

// Drops the result on purpose: a progress event that can't be delivered must not end the download.
void emit(const lib::AppHandle& app, DownloadProgress p) { (void)emit_download_progress(app, p); }

// Leaves the speed, the remaining time and the error detail at their defaults; callers that know
// them set them on the returned value.
DownloadProgress fixed_progress(const std::string& id, ProgressStatus status, std::int64_t downloaded,
                                std::int64_t total) {
    DownloadProgress p;
    p.modelId = id;
    p.status = status;
    p.bytesDownloaded = downloaded;
    p.bytesTotal = total;
    p.percent = progress_percent(downloaded, total);
    return p;
}

// Feeds the first `limit` bytes of `path` (all of it when none is given) to `hash`; a pause
// asked meanwhile ends it early, as an error.
Status hash_file_into(const RunContext& ctx, const std::filesystem::path& path, crypto::Sha256& hash,
                      std::optional<std::int64_t> limit = std::nullopt) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("Failed to open for hashing: " + path.string() + ": " + os_error(errno));
    std::vector<unsigned char> buffer(1024 * 1024);
    // Without a limit the count starts at the largest value, so the loop ends at the end of the
    // file instead.
    std::uint64_t left = limit ? static_cast<std::uint64_t>(*limit) : std::numeric_limits<std::uint64_t>::max();
    while (left > 0) {
        // Asked once per buffer, so a pause waits for at most one read of 1 MiB and its hashing,
        // however large the file is.
        if (ctx.pause_asked()) {
            ::close(fd);
            return fail("hashing stopped: the download was paused");
        }
        // The last read is cut to what is left of the limit: with 1500000 bytes asked for, the
        // first read takes up to 1048576 and the next at most 451424. Nothing past the limit gets
        // into the hash.
        auto n = ::read(fd, buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left)));
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved before close, which may overwrite errno.
            int err = errno;
            ::close(fd);
            return fail(os_error(err));
        }
        if (n == 0) break;
        hash.update(buffer.data(), static_cast<std::size_t>(n));
        left -= static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    return {};
}

Result<std::string> sha256_file(const RunContext& ctx, const std::filesystem::path& path) {
    crypto::Sha256 hash;
    QCHECK(hash_file_into(ctx, path, hash));
    return crypto::to_hex(hash.finish());
}

// Checks `file` (the partial file, or a model file already in place) and, when it passes,
// gives it the model file's name and records "downloaded". `digest` is the file's hash when the
// download computed it on the way in; otherwise the file is read again.
Status verify_model_sha256(const RunContext& ctx, const std::filesystem::path& file,
                           std::optional<std::string> digest = std::nullopt) {
    const auto& id = ctx.entry.id;
    auto length = file_length(file);
    if (!length) return fail(os_error(errno));
    // The length on disk serves as both count and total here, not the catalog's size, which can
    // differ from what the server sent.
    emit(ctx.app, fixed_progress(id, ProgressStatus::Verifying, *length, *length));
    if (!digest) digest = QTRY(sha256_file(ctx, file));
    // Blanks around the catalog's digest are dropped, so a value of spaces alone counts as having
    // no digest.
    std::string expected = trim_ws(ctx.entry.fileSha256);
    bool verified = false;
    if (expected.empty()) {
        log::warn(kDownloaderLog,
                  "TOFU: Model '{}' has no expected SHA-256 in catalog. Computed {}. Pin this value in local_models.json "
                  "before public release.",
                  id, *digest);
    } else if (expected.size() == digest->size() && lower_ascii(expected) == *digest) {
        verified = true;
    } else {
        // The deletion also applies to a model file that was already in place, not just to a
        // partial one. A wrong file left there would be found at full size and fail again on the
        // next attempt.
        std::error_code ec;
        std::filesystem::remove(file, ec);
        // The version recorded for a partial file goes with it: no part is left to resume.
        if (file == ctx.part_path) forget_version(ctx.version_path());
        return fail("SHA-256 mismatch for '" + id + "'. Expected " + expected + ", got " + *digest +
                    ". The file has been deleted.");
    }
    // A file checked in place already has its final name. For a partial file the rename stays
    // within one directory, so it is a single step that replaces whatever held the name, and the
    // model's path doesn't show a half-written file.
    if (file != ctx.model_path) {
        std::error_code ec;
        std::filesystem::rename(file, ctx.model_path, ec);
        if (ec) return fail("Failed to move " + file.string() + " into place: " + ec.message());
    }
    // The partial file is gone by now, so a version kept for it would describe nothing.
    forget_version(ctx.version_path());
    // Without a digest to compare, the row says so: the file is whole, but nothing vouches for it.
    std::optional<std::string> note;
    if (!verified) note = std::string(kNotVerified);
    QCHECK(upsert_local_model_state(ctx.app, id, DownloadStatus::Downloaded, *length, *length, verified, note,
                                    now_rfc3339()));
    emit(ctx.app, fixed_progress(id, ProgressStatus::Completed, *length, *length));
    return {};
}

// Closes the partial file on every early return. It is declared before the hash and the writer, so
// it is destroyed after them, and the writer can still finish into an open descriptor.
struct FileCloser {
    int fd = -1;
    ~FileCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// One attempt from start to end: settle whether there is anything to fetch, decide between
// resuming and starting again, stream into the partial file, then verify. Success is returned both
// for a completed model and for a pause noticed in the transfer loop, which records its own state.
// Other failures and pauses come back as errors, for download_task to record.
Status run_model_download(const RunContext& ctx) {
    const auto& entry = ctx.entry;
    const auto& id = entry.id;
    QCHECK(upsert_local_model_state(ctx.app, id, DownloadStatus::Downloading, 0, entry.fileSizeBytes, false,
                                    std::nullopt, std::nullopt));
    emit(ctx.app, fixed_progress(id, ProgressStatus::Starting, 0, entry.fileSizeBytes));

    // A complete model file already in place (copied by hand, or downloaded before) is only checked.
    if (auto in_place = file_length(ctx.model_path); in_place && entry.fileSizeBytes > 0 && *in_place >= entry.fileSizeBytes) {
        log::info(kDownloaderLog, "File already at expected size, skipping download for {}", id);
        return verify_model_sha256(ctx, ctx.model_path);
    }
    std::int64_t existing = 0;
    std::error_code ec;
    if (std::filesystem::exists(ctx.part_path, ec)) {
        auto len = file_length(ctx.part_path);
        if (!len) return fail(os_error(errno));
        existing = *len;
    }
    // A partial file can hold the whole model when an earlier attempt ended between the last byte
    // and the rename. No digest is at hand then, so it is read again to be checked. With no size
    // in the catalog this shortcut doesn't apply.
    if (existing >= entry.fileSizeBytes && entry.fileSizeBytes > 0) {
        log::info(kDownloaderLog, "File already at expected size, skipping download for {}", id);
        return verify_model_sha256(ctx, ctx.part_path);
    }

    net::ClientOptions options;
    options.connect_timeout = std::chrono::seconds(30);
    options.idle_timeout = std::chrono::seconds(90);
    options.max_redirects = 10;
    options.idle_read_timeout = std::chrono::seconds(120);
    // A pause ends a wait for the server at once, not only when the next piece comes.
    options.abort_when = [&ctx] { return ctx.pause_asked(); };
    auto client = net::HttpClient::create(options);
    if (!client) return fail("Failed to build HTTP client: " + client.error().text());

    // A partial file is resumed only when it is known which version of the file it holds.
    auto held_version = existing > 0 ? read_version(ctx.version_path()) : std::nullopt;
    if (existing > 0 && !held_version) {
        log::warn(kDownloaderLog, "No version recorded for the partial download of {}; starting again", id);
        // From here on, 0 means starting over: no Range header is sent, and the partial file is
        // truncated when it is opened.
        existing = 0;
    }

    // Asks for the file from byte `from`, or for all of it when that is 0. The held version is
    // dereferenced only for a positive start, which the check above allows only when there is one.
    // Any status outside 200 to 299 becomes an error, so callers see only 2xx answers.
    auto send = [&](std::int64_t from) -> Result<net::Response> {
        net::Request request;
        request.url = entry.fileUrl;
        if (from > 0) {
            request.headers.emplace_back("Range", "bytes=" + std::to_string(from) + "-");
            request.headers.emplace_back("If-Range", *held_version);
        }
        auto response = (*client)->send(std::move(request));
        if (!response) return fail("Failed to GET " + entry.fileUrl + ": " + response.error().text());
        int status = response->status();
        if (status < 200 || status > 299)
            return fail("Server returned " + net::status_text(status) + " for " + entry.fileUrl);
        return std::move(*response);
    };

    auto response = QTRY(send(existing));
    if (existing > 0) {
        bool resumes = false;
        // With 1000 bytes held, "bytes 1000-4999/5000" and the same validator continue the file.
        // Another start would leave a gap or an overlap, and a plain 200 carries the file from its
        // first byte.
        if (response.status() == 206) {
            auto range = response.header("content-range");
            auto start = range && visible_ascii(*range) ? content_range_start(*range) : std::nullopt;
            // The rest must come from the same version; a server that names another one, or
            // none, is not trusted to continue the file.
            resumes = start && *start == existing && names_version(response, *held_version);
        }
        if (!resumes) {
            log::warn(kDownloaderLog, "Server didn't resume the same file; restarting download for {}", id);
            // A 200 answer is kept and its body used as it is, which saves a second request.
            existing = 0;
            // Only a whole-file answer can be written from byte 0; anything else is asked again.
            if (response.status() != 200) response = QTRY(send(0));
        }
    }
    if (existing == 0) {
        // A fresh start: remember which version it is, or that none can be resumed safely.
        if (auto version = version_of(response)) {
            auto kept = replace_file_atomic(ctx.version_path(), *version + "\n",
                                            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
            // An older version file must not stay behind when the new one can't be written: the
            // next attempt would pair these bytes with the wrong version. Without any, it simply
            // starts again.
            if (!kept) forget_version(ctx.version_path());
        } else {
            forget_version(ctx.version_path());
        }
    }

    std::int64_t total = entry.fileSizeBytes;
    // In a partial answer Content-Length covers just the rest: with 1000 of 5000 bytes held it
    // says 4000. The full size therefore comes from Content-Range. If neither header can be read,
    // the catalog's size stands.
    if (response.status() == 206) {
        auto range = response.header("content-range");
        if (range && visible_ascii(*range))
            if (auto t = content_range_total(*range)) total = *t;
    } else if (auto length = response.header("content-length")) {
        if (auto t = parse_i64(trim_ws(*length)); t && *t >= 0) total = *t;
    }
    // Differences up to one percent pass in silence; for a catalog size of 5000000000 the warning
    // starts above 50000000 bytes. It only logs, and the download goes on with the server's
    // figure.
    if (entry.fileSizeBytes > 0 && std::llabs(total - entry.fileSizeBytes) > entry.fileSizeBytes / 100)
        log::warn(kDownloaderLog, "Catalog says {} bytes, server reports {} bytes for {} — using server value", entry.fileSizeBytes,
                  total, id);

    FileCloser file;
    if (existing == 0) {
        // Truncating drops the bytes of an earlier attempt that can't be continued. The file is
        // readable and writable by its owner alone.
        file.fd = ::open(ctx.part_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (file.fd < 0) return fail("Failed to create " + ctx.part_path.string() + ": " + os_error(errno));
    } else {
        // Neither created nor truncated: the held bytes must still be there.
        file.fd = ::open(ctx.part_path.c_str(), O_WRONLY | O_CLOEXEC);
        if (file.fd < 0) return fail("Failed to open " + ctx.part_path.string() + ": " + os_error(errno));
        // The writer starts at the descriptor's current position, so it has to stand just after
        // the bytes kept.
        if (::lseek(file.fd, existing, SEEK_SET) < 0) return fail(os_error(errno));
    }

    // The file is hashed on the way in, so verifying it needs no second read; a resumed download
    // first hashes the part it keeps.
    crypto::Sha256 hash;
    // Must be done before the writer exists, because from then on its hashing thread feeds the
    // same hash, and the bytes have to go in in file order.
    if (existing > 0) QCHECK(hash_file_into(ctx, ctx.part_path, hash, existing));
    // A progress row counts only bytes already written; everything downloaded is in the file
    // before a pause or a failure returns (finish waits for it).
    DownloadWriter writer(file.fd, hash, existing, [&](std::int64_t in_file) {
        (void)upsert_local_model_state(ctx.app, id, DownloadStatus::Downloading, in_file, total, false, std::nullopt,
                                       std::nullopt);
    });

    // Counts bytes received, including those kept from before. It can run ahead of the file while
    // the writer still holds batches, and the two agree again after finish.
    std::int64_t downloaded = existing;
    auto started = Clock::now();
    auto last_emit = started;
    std::int64_t bytes_at_emit = downloaded;
    std::string piece;
    while (true) {
        auto more = response.next_piece(piece);
        // The end is tested before a pause, so a download whose last byte has arrived goes on to
        // be verified even if a pause was asked at that moment.
        if (more && !*more) break;
        // Tested before the read error below, because a pause makes the client abort its wait and
        // the read then fails. A piece that arrived together with the pause is dropped uncounted,
        // so the row still matches the file.
        if (ctx.pause_asked()) {
            // Comes before the row is set to paused: the writer's thread reports "downloading"
            // rows, and one of them must not land on top.
            QCHECK(writer.finish());
            QCHECK(upsert_local_model_state(ctx.app, id, DownloadStatus::Paused, downloaded, total, false, std::nullopt,
                                            std::nullopt));
            emit(ctx.app, fixed_progress(id, ProgressStatus::Cancelled, downloaded, total));
            return {};
        }
        if (!more) {
            // Saves what came before the break, so the next attempt can go on from there. If this
            // fails too, its error is the one returned.
            QCHECK(writer.finish());
            return fail("Stream read failed: " + more.error().text());
        }
        downloaded += static_cast<std::int64_t>(piece.size());
        QCHECK(writer.append(piece));

        auto now = Clock::now();
        // Events go out at most four times a second, and the speed is measured over the time since
        // the last one, not over the whole download.
        if (now - last_emit >= std::chrono::milliseconds(250)) {
            double elapsed = std::chrono::duration<double>(now - last_emit).count();
            double rate = static_cast<double>(downloaded - bytes_at_emit) / std::max(elapsed, 0.001);
            // More may arrive than the announced total, for instance when that is only the
            // catalog's guess; nothing is then left, instead of a negative amount.
            double left = downloaded > total ? 0.0 : static_cast<double>(total - downloaded);
            DownloadProgress p = fixed_progress(id, ProgressStatus::Downloading, downloaded, total);
            if (rate > 0) {
                // With 5242880 bytes in 0.25 s the rate is 20971520 bytes per second, and
                // 1048576000 bytes left give 50 seconds. A rate of 0 leaves both fields unset.
                double eta = left / rate;
                p.bytesPerSecond = rate;
                // The bound is 2 to the power of 63. Converting a double that large, or one that
                // is not a number, to a 64-bit integer is undefined, so both are caught first.
                p.etaSeconds = std::isnan(eta)                         ? 0
                               : eta >= 9.2233720368547758e18          ? std::numeric_limits<std::int64_t>::max()
                                                                       : static_cast<std::int64_t>(eta);
            }
            emit(ctx.app, p);
            last_emit = now;
            bytes_at_emit = downloaded;
        }
    }
    // Both threads have to be done before the descriptor is closed and before the hash is
    // finalised further down.
    QCHECK(writer.finish());
    // Closing reports a late write error.
    int fd = std::exchange(file.fd, -1);
    if (::close(fd) != 0) return fail(os_error(errno));
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // The speed counts only what this attempt fetched, not the bytes it resumed from, in units of
    // 1048576 bytes.
    log::info(kDownloaderLog, "Download finished for {} in {:.1f}s ({:.1f} MB/s)", id, seconds,
              static_cast<double>(downloaded - existing) / 1048576.0 / std::max(seconds, 0.001));
    return verify_model_sha256(ctx, ctx.part_path, crypto::to_hex(hash.finish()));
}

// Runs on a worker of the runtime and owns its entry, paths and flag, so it doesn't depend on the
// call that started it. On each way out it takes the model off the manager's list as the last
// step.
void download_task(const lib::AppHandle& app, std::shared_ptr<DownloadManager> manager, LocalModelEntry entry,
                   std::filesystem::path model_path, DownloadManager::CancelFlag flag) {
    RunContext ctx{app, entry, model_path, partial_file_path(model_path), flag};
    auto result = run_model_download(ctx);
    // Also reached after a pause inside the transfer loop, where the row and the event are already
    // written.
    if (result) {
        manager->remove(entry.id);
        return;
    }
    // Measured on disk and not taken from a counter, as the failure may have come before the
    // transfer or after the file was deleted for a wrong digest.
    auto length = file_length(ctx.part_path);
    bool partial = length && *length > 0;
    std::int64_t bytes = partial ? *length : 0;
    if (ctx.pause_asked()) {
        // Stopped before or after the transfer loop (waiting for the server's answer, hashing):
        // a pause like one in the loop, what is in the partial file kept for the resume.
        (void)upsert_local_model_state(app, entry.id, DownloadStatus::Paused, bytes, entry.fileSizeBytes, false,
                                       std::nullopt, std::nullopt);
        emit(app, fixed_progress(entry.id, ProgressStatus::Cancelled, bytes, entry.fileSizeBytes));
        log::info(kDownloaderLog, "Download of {} paused at {} bytes ({})", entry.id, bytes, result.error());
        manager->remove(entry.id);
        return;
    }
    // With bytes on disk the row becomes paused, so the download can be taken up again, and with
    // none it becomes an error. The event says error in both cases and carries the reason.
    const std::string& detail = result.error();
    (void)upsert_local_model_state(app, entry.id, partial ? DownloadStatus::Paused : DownloadStatus::Error, bytes,
                                   entry.fileSizeBytes, false, detail, std::nullopt);
    DownloadProgress p = fixed_progress(entry.id, ProgressStatus::Error, bytes, entry.fileSizeBytes);
    p.errorDetail = detail;
    emit(app, p);
    log::warn(kDownloaderLog, "Download failed for {}: {}", entry.id, detail);
    // Only now may another attempt start: its row must not be overwritten by this failure.
    manager->remove(entry.id);
}

// The kernel writes blanks and backslashes in mount points as a backslash and three octal digits.
// "\040" gives 0*64 + 4*8 + 0 = 32, a space, so "/mnt/my\040disk" becomes "/mnt/my disk".
std::string unescape_mount(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7') {
            out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

}  // namespace

std::string DownloadManager::active_ids() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (const auto& [id, flag] : active_) out += (out.empty() ? "" : ", ") + id;
    return out;
}

std::vector<std::string> DownloadManager::active_list() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [id, flag] : active_) out.push_back(id);
    return out;
}

bool DownloadManager::is_active(const std::string& model_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return active_.contains(model_id);
}

// Only raises the flag. The entry stays listed until the worker has noticed it and written its
// last row, and until then download_model refuses a new start. False means no worker is running
// for this id.
bool DownloadManager::cancel(const std::string& model_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = active_.find(model_id);
    if (it == active_.end()) return false;
    it->second->store(true);
    return true;
}

// An entry with the same id would be replaced, flag and all; download_model avoids that by
// refusing to start while anything is active.
void DownloadManager::insert(const std::string& model_id, CancelFlag flag) {
    std::lock_guard<std::mutex> lock(mutex_);
    active_[model_id] = std::move(flag);
}

void DownloadManager::remove(const std::string& model_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    active_.erase(model_id);
}

// Appends to the name itself, without a separator: "model.gguf" becomes "model.gguf.part" in the
// same directory, which keeps the final rename on one file system.
std::filesystem::path partial_file_path(const std::filesystem::path& model_file) {
    auto p = model_file;
    p += ".part";
    return p;
}

std::filesystem::path partial_version_path(const std::filesystem::path& part_file) {
    auto p = part_file;
    p += ".version";
    return p;
}

// Reads the mounts this process sees. The mount point is the second field of a line, and a file
// system that can't be queried is left out instead of failing the whole list.
std::vector<MountInfo> list_mounts() {
    std::vector<MountInfo> mounts;
    std::ifstream in("/proc/self/mounts");
    std::string line;
    while (std::getline(in, line)) {
        auto first = line.find(' ');
        if (first == std::string::npos) continue;
        auto second = line.find(' ', first + 1);
        std::string point = unescape_mount(line.substr(first + 1, second - first - 1));
        struct statvfs st {};
        if (::statvfs(point.c_str(), &st) != 0) continue;
        // Counts the blocks open to ordinary users, without those reserved for root: 1000000
        // blocks of 4096 bytes are 4096000000 bytes free.
        mounts.push_back({point, static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize)});
    }
    return mounts;
}

Status check_disk_space(const std::filesystem::path& path, std::int64_t file_size_bytes,
                        const std::vector<MountInfo>& mounts) {
    std::uint64_t size = static_cast<std::uint64_t>(file_size_bytes);
    // Adds the buffer but stops at the largest value, since a wrapped sum would look like a tiny
    // requirement and pass.
    std::uint64_t required = size > std::numeric_limits<std::uint64_t>::max() - kBufferBytes
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : size + kBufferBytes;
    const std::string text = path.string();
    const MountInfo* best = nullptr;
    // Of the matching mount points the longest wins: for "/home/u/model.gguf" both "/" and "/home"
    // match, and the space of "/home" is what counts.
    for (const auto& m : mounts)
        if (text.starts_with(m.mount_point) && (!best || m.mount_point.size() > best->mount_point.size())) best = &m;
    // When no mount matches, the check passes, so a missing mount list doesn't block downloads.
    if (!best || best->free_bytes >= required) return {};
    return fail(fmt::format(
        "Disk-space pre-check failed: Not enough disk space. Need {:.1f} GB free (model + buffer), have {:.1f} GB.",
        static_cast<double>(required) / 1073741824.0, static_cast<double>(best->free_bytes) / 1073741824.0));
}

// Returns as soon as the worker is started; how the download went shows only in the model's row
// and in the events. One download runs at a time across all models.
Status download_model(const lib::AppHandle& app, const std::shared_ptr<DownloadManager>& manager,
                      const std::string& model_id) {
    // Held from the check for active downloads until the new one is inserted, so two calls at once
    // can't both find the list empty.
    std::lock_guard<std::mutex> registering(manager->registering);
    if (auto ids = manager->active_ids(); !ids.empty())
        return fail("Another download is already in progress (" + ids + "). Cancel it first or wait.");
    auto catalog = QTRY(load_local_catalog(app));
    const LocalModelEntry* entry = catalog->find(model_id);
    if (!entry) return fail("Model '" + model_id + "' not found in catalog");
    if (trim_ws(entry->fileUrl).empty())
        return fail("Model '" + model_id +
                    "' has no download URL configured. It can only be used if the file is placed on disk manually.");
    auto path = QTRY(model_file_path(*entry));
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return fail("Failed to create directory " + path.parent_path().string() + ": " + ec.message());
    }
    QCHECK(check_disk_space(path, entry->fileSizeBytes, list_mounts()));
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // Must come before the spawn: a worker that ended at once would otherwise remove its entry
    // before it was inserted, and the model would stay listed as active with nothing running.
    manager->insert(model_id, flag);
    // The entry points into the catalog this call holds, so the worker gets its own copy. The app
    // is passed as a bare pointer and has to outlive the worker.
    LocalModelEntry copy = *entry;
    const lib::AppHandle* handle = &app;
    bool started = app.runtime().spawn_blocking([handle, manager, copy = std::move(copy), path, flag] {
        download_task(*handle, manager, copy, path, flag);
    });
    if (!started) {
        // No worker will do this now, and an entry left behind would block later downloads.
        manager->remove(model_id);
        return fail("the program is shutting down");
    }
    return {};
}

// Stops a running download through its flag. If none is running but the row still says
// "downloading", an earlier run of the program ended in the middle, and the row is repaired here
// instead.
Status cancel_download(const lib::AppHandle& app, DownloadManager& manager, const std::string& model_id) {
    if (manager.cancel(model_id)) return {};
    auto* db = app.states().get<db::DbState>();
    if (!db) return fail("state() called before manage() for DbState");
    std::int64_t bytes = 0;
    DownloadStatus next = DownloadStatus::NotDownloaded;
    {
        auto conn = db->conn.lock();
        if (!conn) return fail("Lock poisoned: " + conn.error());
        auto status = (*conn)->query_text("SELECT download_status FROM local_model_state WHERE model_id = ?1", model_id);
        if (!status || !*status || **status != "downloading") return fail("No download in progress for '" + model_id + "'");
        auto read = (*conn)->query_int("SELECT bytes_downloaded FROM local_model_state WHERE model_id = ?1", model_id);
        // A failed query or an empty value counts as 0 bytes, which makes the row "not downloaded"
        // and not "paused".
        bytes = read ? read->value_or(0) : 0;
        next = bytes > 0 ? DownloadStatus::Paused : DownloadStatus::NotDownloaded;
        QCHECK((*conn)->execute(
            "UPDATE local_model_state SET download_status = ?1, error_detail = 'Download interrupted (app restarted)' "
            "WHERE model_id = ?2",
            download_status_text(next), model_id));
    }
    // Logged and announced after the block above has closed, so the database lock is not held
    // while the event goes out.
    log::info(kDownloaderLog, "reset stale download state for {} → {}", model_id, download_status_text(next));
    DownloadProgress p = fixed_progress(model_id, ProgressStatus::Error, bytes, 0);
    p.errorDetail = "Download was interrupted. You can retry.";
    emit(app, p);
    return {};
}

// Removes the files first and the row last: if a file can't be removed, the row still shows the
// model and the deletion can be tried again.
Status delete_model(const lib::AppHandle& app, DownloadManager& manager, const std::string& model_id) {
    if (manager.is_active(model_id))
        return fail("Cannot delete '" + model_id + "' while it is downloading. Cancel the download first.");
    auto catalog = QTRY(load_local_catalog(app));
    const LocalModelEntry* entry = catalog->find(model_id);
    if (!entry) return fail("Model '" + model_id + "' not found in catalog");
    auto path = QTRY(model_file_path(*entry));
    for (const auto& file : {path, partial_file_path(path), partial_version_path(partial_file_path(path))}) {
        std::error_code ec;
        // Looks at the link itself and not its target, so a dangling symbolic link is found and
        // removed as well. Files that don't exist are skipped, as usually not all three are there.
        if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) continue;
        // A false result without an error means the file vanished in between, which is as good as
        // removed.
        if (!std::filesystem::remove(file, ec) && ec) return fail("Failed to remove file " + file.string() + ": " + ec.message());
    }
    auto* db = app.states().get<db::DbState>();
    if (!db) return fail("state() called before manage() for DbState");
    {
        auto conn = db->conn.lock();
        if (!conn) return fail("Lock poisoned: " + conn.error());
        QCHECK((*conn)->execute("DELETE FROM local_model_state WHERE model_id = ?1", model_id));
    }
    emit(app, fixed_progress(model_id, ProgressStatus::Deleted, 0, 0));
    return {};
}

}  // namespace quorlen::llm
