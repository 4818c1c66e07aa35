/*
 * Carries out the commands on the user's data: measuring it, opening its folder, backing it up,
 * clearing parts of it and exporting it. register_commands ties each command name to its handler,
 * and a handler answers with JSON or with an error text. The handlers keep no state of their own;
 * they work on the folders that the platform functions name, on the shared database connection and
 * on the credential store. The clearing commands that delete files stop at the first file error,
 * and what was deleted before it stays deleted.
 */
#include "data_ops/data_commands.h"

#include "data_ops/db_watch.h"
#include "db/backup.h"
#include "db/db_state.h"
#include "keyring_store/credential_store.h"
#include "platform/desktop.h"
#include "platform/paths.h"

namespace quorlen::data_ops {

namespace fs = std::filesystem;
using lib::Invocation;

std::uint64_t dir_size(const fs::path& folder) {
    std::error_code ec;
    if (!fs::exists(folder, ec)) return 0;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    std::uint64_t total = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // An entry's error has its own code, so one unreadable entry is left out without ending
        // the walk.
        std::error_code sec;
        // The status of the link itself, not of its target: a link to a folder further up would
        // otherwise make the recursion endless. Only entries are tested this way; a link passed as
        // `folder` is followed.
        auto st = it->symlink_status(sec);
        if (sec || fs::is_symlink(st)) continue;
        if (fs::is_directory(st)) {
            total += dir_size(it->path());
        } else {
            auto size = it->file_size(sec);
            if (!sec) total += size;
        }
    }
    return total;
}

namespace {

std::uint64_t file_size_or_zero(const fs::path& p) {
    std::error_code ec;
    auto size = fs::file_size(p, ec);
    // On an error file_size returns the largest value of its type, which would ruin a sum.
    return ec ? 0 : size;
}

Result<Json> data_storage_breakdown(Invocation&) {
    fs::path root = platform::user_data_dir();
    std::uint64_t db = 0;
    for (const char* name : {"memo.db", "memo.db-wal", "memo.db-shm"}) db += file_size_or_zero(root / name);
    std::uint64_t audio = dir_size(root / "recordings");
    std::uint64_t models = dir_size(root / "models");
    // This walk goes through recordings and models a second time, so files may change between the
    // counts.
    std::uint64_t total = dir_size(root);
    std::uint64_t counted = db + audio + models;
    Json out = Json::object();
    out["dbBytes"] = db;
    out["audioBytes"] = audio;
    out["modelsBytes"] = models;
    // The parts can exceed the total, for instance when "recordings" is a link: its own walk
    // follows it, the walk of the root does not. With 130 counted and a total of 100 the unsigned
    // difference would wrap to a huge number, so 0 is given.
    out["otherBytes"] = counted > total ? 0 : total - counted;
    out["totalBytes"] = total;
    return out;
}

Result<Json> data_open_folder(Invocation& inv) {
    QCHECK(inv.app().host().open_url(platform::user_data_dir().string()));
    return Json(nullptr);
}

Result<Json> data_backup_now(Invocation& inv) {
    auto written = db::backup_database("manual");
    // The window hears of damage only if a failed check is on record; any other failure comes back
    // just as this command's error.
    if (!written) {
        // Damage that the copy's check found is told at once, as the check after a start tells it.
        if (auto dir = platform::app_data_dir()) report_failed_copy(inv.app(), *dir, written.error());
        return fail(written.error());
    }
    // Success can still be empty: no database was there to copy, which this command reports as an
    // error.
    const auto& copy = *written;
    if (!copy) return fail("live database not found; nothing to back up");
    Json out = Json::object();
    out["path"] = copy->string();
    out["sizeBytes"] = file_size_or_zero(*copy);
    return out;
}

Result<Json> settings_clear_all(Invocation& inv) {
    auto& db = inv.state<db::DbState>("state");
    // The connection stays locked until the handler returns. The rows go, the table stays.
    auto conn = QTRY(db.conn.lock());
    QCHECK(conn->exec("DELETE FROM app_settings"));
    return Json(nullptr);
}

Result<Json> transcription_clear_all_models(Invocation&) {
    auto home = platform::home_dir();
    if (!home) return fail("Could not determine home directory");
    fs::path models = *home / "Hesmara" / "native" / "models";
    std::error_code ec;
    // symlink_status also sees a link whose target is gone. remove_all then deletes the link and
    // leaves its target alone.
    if (fs::exists(fs::symlink_status(models, ec))) {
        fs::remove_all(models, ec);
        if (ec) return fail("Failed to clear models: " + ec.message());
    }
    // Runs even when nothing was there to delete, so success means that an empty folder exists.
    fs::create_directories(models, ec);
    if (ec) return fail("Failed to recreate models dir: " + ec.message());
    return Json(nullptr);
}

// The order matters: files first, then stored credentials, and the restart last. An error while
// deleting files returns before the credentials are touched and without a restart. The models
// folder is kept.
Result<Json> data_clear_all(Invocation&) {
    fs::path root = platform::user_data_dir();
    std::error_code ec;
    for (const char* name : {"memo.db", "memo.db-wal", "memo.db-shm"}) {
        fs::path p = root / name;
        if (!fs::exists(fs::symlink_status(p, ec))) continue;
        fs::remove(p, ec);
        if (ec) return fail(std::string("Failed to delete ") + name + ": " + ec.message());
    }
    fs::path recordings = root / "recordings";
    // Unlike the models folder above, this one is made again only if it was there before.
    if (fs::exists(fs::symlink_status(recordings, ec))) {
        fs::remove_all(recordings, ec);
        if (ec) return fail("Failed to clear recordings: " + ec.message());
        fs::create_directories(recordings, ec);
        if (ec) return fail("Failed to recreate recordings dir: " + ec.message());
    }
    auto& store = keyring_store::credential_store();
    for (const char* provider : {"google", "microsoft"})
        for (const char* key : {"access_token", "refresh_token", "email"})
            (void)store.remove(keyring_store::kService, std::string("quorlen-") + provider + "-" + key);
    QCHECK(platform::restart_program());
    return Json(nullptr);
}

Result<Json> data_export_zip(Invocation& inv) {
    auto dest = inv.arg<std::string>("destPath");
    // An earlier file at destPath is replaced only once the new archive is complete.
    QCHECK(export_zip(platform::user_data_dir(), dest));
    return Json(nullptr);
}

}  // namespace

void register_commands(lib::CommandRegistry& registry) {
    // Walking or deleting folders of recordings and models takes as long as they are large: these
    // run off the main thread, which also serves the headless bridge.
    registry.async("data_storage_breakdown", data_storage_breakdown);
    registry.sync("data_open_folder", data_open_folder);
    // A second name for the same handler: it opens the user-data folder too.
    registry.sync("advanced_open_log_folder", data_open_folder);
    // The copy takes as long as the database is big; on the main thread it would hold up every
    // synchronous command until it ends.
    registry.async("data_backup_now", data_backup_now);
    registry.sync("settings_clear_all", settings_clear_all);
    registry.async("transcription_clear_all_models", transcription_clear_all_models);
    registry.async("data_clear_all", data_clear_all);
    registry.async("data_export_zip", data_export_zip);
    register_db_check_commands(registry);
}

}  // namespace quorlen::data_ops
