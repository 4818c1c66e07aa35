/*
 * Moves local-model records between the database, JSON and the app's events. Download rows are
 * written under the shared connection's lock and read back into LocalModelState, with the status
 * stored as a word from the tables at the top. The same word tables and field lists shape the JSON
 * for rows and progress events. For the model list, merge_local_models_with_state joins catalogue
 * entries with the rows from list_local_model_state and the row from get_system_capabilities, and
 * each result then goes through local_model_listing_to_json.
 */
#include "llm/local_state.h"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "core/json_fields.h"
#include "db/db_state.h"
#include "lib/app.h"
#include "llm/token_events.h"

// The specialisations stand before the code that uses them, because C++ requires an explicit
// specialisation to be declared before a use that would instantiate the template.
template <>
struct quorlen::fields::Words<quorlen::llm::DownloadStatus> {
    static constexpr const char* name = "DownloadStatus";
    // The order must match the DownloadStatus enumerators, since conversion goes by index. These
    // words are also what the database holds, so renaming one makes list_local_model_state fail on
    // rows written with the old word.
    static constexpr std::array<const char*, 5> words{"not_downloaded", "downloading", "paused", "downloaded", "error"};
};

template <>
struct quorlen::fields::Words<quorlen::llm::ProgressStatus> {
    static constexpr const char* name = "ProgressStatus";
    // Also indexed by enumerator value: Verifying is 2 and gives "verifying", so a new status
    // needs its word at the same position.
    static constexpr std::array<const char*, 7> words{"starting",  "downloading", "verifying", "completed",
                                                      "cancelled", "error",       "deleted"};
};

template <>
struct quorlen::fields::Record<quorlen::llm::LocalModelState> {
    using R = quorlen::llm::LocalModelState;
    static constexpr const char* name = "LocalModelState";
    // Ties each JSON key to its member; a member added to the struct needs an entry here too.
    static constexpr auto list = std::tuple{
        required("modelId", &R::modelId), required("downloadStatus", &R::downloadStatus),
        required("bytesDownloaded", &R::bytesDownloaded), required("bytesTotal", &R::bytesTotal),
        required("sha256Verified", &R::sha256Verified), optional("lastUsedAt", &R::lastUsedAt),
        optional("errorDetail", &R::errorDetail), optional("downloadedAt", &R::downloadedAt)};
};

template <>
struct quorlen::fields::Record<quorlen::llm::DownloadProgress> {
    using R = quorlen::llm::DownloadProgress;
    static constexpr const char* name = "DownloadProgress";
    static constexpr auto list = std::tuple{
        required("modelId", &R::modelId), required("status", &R::status),
        required("bytesDownloaded", &R::bytesDownloaded), required("bytesTotal", &R::bytesTotal),
        required("percent", &R::percent), optional("bytesPerSecond", &R::bytesPerSecond),
        optional("etaSeconds", &R::etaSeconds), optional("errorDetail", &R::errorDetail)};
};

namespace quorlen::llm {
namespace {

const auto& kStatuses = fields::Words<DownloadStatus>::words;
const auto& kProgress = fields::Words<ProgressStatus>::words;

// An absent text becomes an explicit null, so the key stays in the object.
Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }


}  // namespace

std::string download_status_text(DownloadStatus status) { return kStatuses[static_cast<std::size_t>(status)]; }

// Exact, case-sensitive search that reverses download_status_text: "paused" is found at index 2
// and becomes Paused. An unknown word gives nullopt, leaving the caller to decide whether that is
// an error.
std::optional<DownloadStatus> download_status_from_text(std::string_view text) {
    for (std::size_t i = 0; i < kStatuses.size(); ++i)
        if (text == kStatuses[i]) return static_cast<DownloadStatus>(i);
    return std::nullopt;
}

std::string progress_status_text(ProgressStatus status) { return kProgress[static_cast<std::size_t>(status)]; }

Json local_model_state_to_json(const LocalModelState& s) { return fields::Codec<LocalModelState>::to_json(s); }

// Converting before the division keeps the fraction: 50 of 200 gives 25.0, where integer division
// would give 0. The result is not clamped, so 300 of 200 gives 150.0.
double progress_percent(std::int64_t downloaded, std::int64_t total) {
    return total > 0 ? static_cast<double>(downloaded) / static_cast<double>(total) * 100.0 : 0.0;
}

Json download_progress_to_json(const DownloadProgress& p) { return fields::Codec<DownloadProgress>::to_json(p); }

// The catalogue entry's fields are written straight into the top-level object, while the download
// row is nested under "state".
Json local_model_listing_to_json(const LocalModelListing& l) {
    Json j = Json::object();
    write_local_model_entry(l.entry, j);
    j["state"] = local_model_state_to_json(l.state);
    j["eligible"] = l.eligible;
    j["eligibilityReason"] = opt_text(l.eligibilityReason);
    return j;
}

Status upsert_local_model_state(const lib::AppHandle& app, const std::string& model_id, DownloadStatus status,
                                std::int64_t bytes_downloaded, std::int64_t bytes_total, bool sha256_verified,
                                const std::optional<std::string>& error_detail,
                                const std::optional<std::string>& downloaded_at) {
    // The database state has to be registered with the app before the first call; otherwise the
    // write ends here with an error.
    auto* db = app.states().get<db::DbState>();
    if (!db) return fail("state() called before manage() for DbState");
    // The guard lives in conn until the function returns, so the statement runs while the lock is
    // held.
    auto conn = db->conn.lock();
    if (!conn) return fail("Lock poisoned: " + conn.error());
    // On a conflict the columns come from the new values and nothing is merged with the old row. A
    // caller that leaves out error_detail or downloaded_at therefore drops what was stored, and
    // must pass both byte counts each time.
    QCHECK((*conn)->execute(
        "INSERT INTO local_model_state (model_id, download_status, bytes_downloaded, bytes_total, sha256_verified, "
        "last_used_at, error_detail, downloaded_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
        "ON CONFLICT(model_id) DO UPDATE SET download_status = excluded.download_status, "
        "bytes_downloaded = excluded.bytes_downloaded, bytes_total = excluded.bytes_total, "
        "sha256_verified = excluded.sha256_verified, last_used_at = excluded.last_used_at, "
        "error_detail = excluded.error_detail, downloaded_at = excluded.downloaded_at",
        model_id, download_status_text(status), bytes_downloaded, bytes_total, sha256_verified, nullptr, error_detail,
        downloaded_at));
    return {};
}

Status emit_download_progress(const lib::AppHandle& app, const DownloadProgress& progress) {
    auto sent = emit_checked(app, kDownloadProgressEvent, download_progress_to_json(progress));
    if (!sent) return fail("Failed to emit progress event: " + sent.error());
    return {};
}

// The query has no ORDER BY, so callers must not rely on the order of the rows.
Result<std::vector<LocalModelState>> list_local_model_state(db::Connection& conn) {
    auto stmt = QTRY(conn.prepare(
        "SELECT model_id, download_status, bytes_downloaded, bytes_total, sha256_verified, last_used_at, "
        "error_detail, downloaded_at FROM local_model_state"));
    std::vector<LocalModelState> rows;
    while (QTRY(stmt.step())) {
        LocalModelState s;
        s.modelId = stmt.get_text(0);
        auto status = download_status_from_text(stmt.get_text(1));
        // One unreadable status fails the whole list instead of skipping its row.
        if (!status) return fail("unknown download status `" + stmt.get_text(1) + "`");
        s.downloadStatus = *status;
        s.bytesDownloaded = stmt.get_int(2);
        s.bytesTotal = stmt.get_int(3);
        s.sha256Verified = stmt.get_int(4) != 0;
        s.lastUsedAt = stmt.get_opt_text(5);
        s.errorDetail = stmt.get_opt_text(6);
        s.downloadedAt = stmt.get_opt_text(7);
        rows.push_back(std::move(s));
    }
    return rows;
}

// Reads the single row with id 1. A missing row is a success holding an empty optional, which
// keeps "not probed yet" apart from a failed query.
Result<std::optional<SystemCapabilities>> get_system_capabilities(db::Connection& conn) {
    auto stmt = QTRY(conn.prepare(
        "SELECT total_ram_gb, available_ram_gb, gpu_vendor, gpu_vram_gb, is_apple_silicon, cpu_cores, os_platform, "
        "probed_at FROM system_capabilities WHERE id = 1"));
    if (!QTRY(stmt.step())) return std::optional<SystemCapabilities>{};
    SystemCapabilities c;
    c.total_ram_gb = stmt.get_double(0);
    c.available_ram_gb = stmt.get_double(1);
    c.gpu_vendor = stmt.get_text(2);
    c.gpu_vram_gb = stmt.get_double(3);
    c.is_apple_silicon = stmt.get_int(4) != 0;
    c.cpu_cores = static_cast<std::int32_t>(stmt.get_int(5));
    c.os_platform = stmt.get_text(6);
    c.probed_at = stmt.get_text(7);
    return std::optional<SystemCapabilities>(std::move(c));
}

// Gives one listing per catalogue entry, in catalogue order. A row whose model is not in the
// catalogue does not appear in the result.
std::vector<LocalModelListing> merge_local_models_with_state(const std::vector<LocalModelEntry>& entries,
                                                             const std::vector<LocalModelState>& rows,
                                                             const std::optional<SystemCapabilities>& capabilities) {
    std::vector<LocalModelListing> out;
    out.reserve(entries.size());
    for (const auto& entry : entries) {
        LocalModelListing l;
        l.entry = entry;
        const LocalModelState* row = nullptr;
        // The upsert's conflict key is model_id, so at most one row is expected to match; the loop
        // has no early exit and would keep the last match.
        for (const auto& r : rows)
            if (r.modelId == entry.id) row = &r;
        if (row) {
            l.state = *row;
        } else {
            // Without a row the struct's defaults stand (not downloaded, 0 bytes), and the
            // catalogue supplies the total size.
            l.state.modelId = entry.id;
            l.state.bytesTotal = entry.fileSizeBytes;
        }
        // Without a capabilities row the model stays eligible. The comparison is strict, so a
        // machine with exactly the minimum passes; a need of 16 against 15.5 gives "Needs 16 GB of
        // RAM, your system has 15.5 GB".
        if (capabilities && entry.hardware.minRamGb > capabilities->total_ram_gb) {
            l.eligible = false;
            l.eligibilityReason = fmt::format("Needs {} GB of RAM, your system has {:.1f} GB",
                                              static_cast<std::int64_t>(std::trunc(entry.hardware.minRamGb)),
                                              capabilities->total_ram_gb);
        }
        out.push_back(std::move(l));
    }
    return out;
}

}  // namespace quorlen::llm
