/*
 * Declares the records for a local model's download state, its progress and the machine's
 * capabilities, with the functions that store, read, send and merge them. A stored row and a
 * progress event are separate records with separate status enums, and neither function that writes
 * one produces the other, so a caller that wants both calls both. Listings are built in memory
 * from catalogue entries, rows and capabilities that the caller has already loaded.
 */
#pragma once
// The per-model download row (local_model_state), the progress event "llm:download:progress",
// the capabilities row, and the listing record that merges them with the catalogue.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "db/sqlite.h"
#include "llm/local_catalog.h"

namespace quorlen::lib {
// A forward declaration is enough here, as the handle is only taken by reference.
class AppHandle;
}

namespace quorlen::llm {

// The values index the word table in local_state.cpp, so reordering or inserting needs the same
// change there.
enum class DownloadStatus : std::uint8_t { NotDownloaded, Downloading, Paused, Downloaded, Error };
std::string download_status_text(DownloadStatus status);
std::optional<DownloadStatus> download_status_from_text(std::string_view text);

// The defaults also describe a model that has no row yet; the merge relies on them.
struct LocalModelState {
    std::string modelId;
    DownloadStatus downloadStatus = DownloadStatus::NotDownloaded;
    std::int64_t bytesDownloaded = 0;
    std::int64_t bytesTotal = 0;
    bool sha256Verified = false;
    std::optional<std::string> lastUsedAt;
    std::optional<std::string> errorDetail;
    std::optional<std::string> downloadedAt;
};
Json local_model_state_to_json(const LocalModelState& state);

// Wider than DownloadStatus: it has steps such as Verifying and Deleted that a stored row cannot
// express.
enum class ProgressStatus : std::uint8_t { Starting, Downloading, Verifying, Completed, Cancelled, Error, Deleted };
std::string progress_status_text(ProgressStatus status);

struct DownloadProgress {
    std::string modelId;
    ProgressStatus status = ProgressStatus::Starting;
    std::int64_t bytesDownloaded = 0;
    std::int64_t bytesTotal = 0;
    // Not worked out from the byte counts on conversion to JSON; whoever fills the record sets it,
    // for which progress_percent exists.
    double percent = 0;
    std::optional<double> bytesPerSecond;
    std::optional<std::int64_t> etaSeconds;
    std::optional<std::string> errorDetail;
};
Json download_progress_to_json(const DownloadProgress& progress);
// downloaded / total * 100, 0 when the total is 0 or less.
double progress_percent(std::int64_t downloaded, std::int64_t total);

inline constexpr const char* kDownloadProgressEvent = "llm:download:progress";

// The initial values are placeholders, not a probe result; a missing row is reported as an empty
// optional instead.
struct SystemCapabilities {
    double total_ram_gb = 0;
    double available_ram_gb = 0;
    std::string gpu_vendor = "none";
    double gpu_vram_gb = 0;
    bool is_apple_silicon = false;
    std::int32_t cpu_cores = 0;
    std::string os_platform;
    std::string probed_at;
};

struct LocalModelListing {
    LocalModelEntry entry;
    LocalModelState state;
    // Starts true and is cleared only by a known shortage of RAM, together with a reason in words.
    bool eligible = true;
    std::optional<std::string> eligibilityReason;
};
Json local_model_listing_to_json(const LocalModelListing& listing);

// Writes the whole row (insert, or replace every column but the key); last_used_at is always NULL.
Status upsert_local_model_state(const lib::AppHandle& app, const std::string& model_id, DownloadStatus status,
                                std::int64_t bytes_downloaded, std::int64_t bytes_total, bool sha256_verified,
                                const std::optional<std::string>& error_detail,
                                const std::optional<std::string>& downloaded_at);
Status emit_download_progress(const lib::AppHandle& app, const DownloadProgress& progress);

// Takes an open connection and does no locking itself, unlike upsert_local_model_state, which
// locks the shared one.
Result<std::vector<LocalModelState>> list_local_model_state(db::Connection& conn);
Result<std::optional<SystemCapabilities>> get_system_capabilities(db::Connection& conn);

// Touches no database, so it can be run on plain values.
std::vector<LocalModelListing> merge_local_models_with_state(const std::vector<LocalModelEntry>& entries,
                                                             const std::vector<LocalModelState>& rows,
                                                             const std::optional<SystemCapabilities>& capabilities);

}  // namespace quorlen::llm
