/*
 * Builds the list of local models and finds the file behind a model id. The listing resets stale
 * download rows, joins the rows with the catalogue and then corrects the result from what lies on
 * disk. The file lookup doesn't read download rows here: it goes by the catalogue entry and the
 * disk.
 */
#include "llm/registry.h"

#include "core/log.h"
#include "core/time.h"
#include "db/db_state.h"
#include "lib/app.h"
#include "llm/downloader.h"
#include "llm/model_path.h"

namespace quorlen::llm {

bool is_builtin_model_id(std::string_view id) {
    return id.empty() || id == "phi3" || id == "builtin" || id == "local-default" || id == "phi-3-mini-q4-k-m";
}

Result<std::vector<LocalModelListing>> list_local_models(const lib::AppHandle& app, DownloadManager* manager) {
    auto catalog = QTRY(load_local_catalog(app));
    auto* db = app.states().get<db::DbState>();
    if (!db) return fail("state() called before manage() for DbState");
    std::vector<LocalModelState> rows;
    std::optional<SystemCapabilities> capabilities;
    {
        // One lock covers the reset and both reads, so the rows read are those the reset left; the
        // block ends it before the disk is checked.
        auto conn = db->conn.lock();
        if (!conn) return fail("Lock poisoned: " + conn.error());
        // A download that runs right now keeps its "downloading" row.
        Json running = Json::array();
        // With no manager the array stays empty, NOT IN holds for each row, and every
        // "downloading" row is reset.
        if (manager)
            for (auto& id : manager->active_list()) running.push_back(id);
        // A row with 500 bytes becomes 'paused', one with 0 'not_downloaded'. A failed reset is
        // not returned: the listing goes on with the rows as they stand.
        auto reset = (*conn)->execute(
            "UPDATE local_model_state SET download_status = CASE WHEN bytes_downloaded > 0 THEN 'paused' "
            "ELSE 'not_downloaded' END, error_detail = 'Download interrupted (app restarted)' "
            "WHERE download_status = 'downloading' AND model_id NOT IN (SELECT value FROM json_each(?1))",
            dump_json(running));
        if (reset && *reset > 0)
            log::info("quorlen_desktop_lib::llm::registry", "recovered {} stale download(s) left behind by a previous crash",
                      *reset);
        rows = QTRY(list_local_model_state(**conn));
        capabilities = QTRY(get_system_capabilities(**conn));
    }
    auto listings = merge_local_models_with_state(catalog->models, rows, capabilities);
    reconcile_local_models_with_disk(listings);
    return listings;
}

void reconcile_local_models_with_disk(std::vector<LocalModelListing>& listings) {
    for (auto& l : listings) {
        // A record already marked keeps its stored size and time.
        if (l.state.downloadStatus == DownloadStatus::Downloaded) continue;
        auto path = model_file_path(l.entry);
        if (!path) continue;
        // With an error code, exists doesn't throw on a file system error; such a file counts as
        // not there.
        std::error_code ec;
        if (!std::filesystem::exists(*path, ec)) continue;
        l.state.downloadStatus = DownloadStatus::Downloaded;
        l.state.bytesDownloaded = l.entry.fileSizeBytes;
        l.state.downloadedAt = now_rfc3339();
    }
}

std::optional<std::filesystem::path> resolve_local_model_file(const lib::AppHandle& app,
                                                              const std::optional<std::string>& model_id) {
    if (!model_id || is_builtin_model_id(*model_id)) return std::nullopt;
    auto catalog = load_local_catalog(app);
    if (!catalog) return std::nullopt;
    const LocalModelEntry* entry = (*catalog)->find(*model_id);
    if (!entry) return std::nullopt;
    auto path = model_file_path(*entry);
    std::error_code ec;
    if (!path || !std::filesystem::exists(*path, ec)) return std::nullopt;
    return *path;
}

}  // namespace quorlen::llm
