#include "data_ops/db_watch.h"

#include <cstdio>
#include <system_error>
#include <thread>

#include "core/json.h"
#include "core/log.h"
#include "db/backup.h"
#include "db/connection.h"
#include "db/db_check.h"
#include "lib/command_activity.h"
#include "platform/thread_priority.h"

namespace quorlen::data_ops {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWatchLog = "quorlen::db::check";
// A command taken this recently and not yet answered holds the check back; an older one (a long
// stream, a long run) does not.
constexpr auto kCallHoldsTheCheck = std::chrono::seconds(2);

Json damage_json(const std::optional<DatabaseCheckState::Damage>& damage) {
    Json out = Json::object();
    out["damaged"] = damage.has_value();
    out["problem"] = damage ? Json(damage->problem) : Json(nullptr);
    out["backup"] = damage && damage->backup ? Json(damage->backup->string()) : Json(nullptr);
    return out;
}

// The time in a copy's name ("quorlen-20261215T190805.123Z-{label}.db"); nullopt for a name of
// another form.
std::optional<SysTime> copy_stamp(const std::string& name) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0, end = 0;
    if (std::sscanf(name.c_str(), "quorlen-%4d%2d%2dT%2d%2d%2d.%3dZ%n", &y, &mo, &d, &h, &mi, &s, &ms, &end) != 7 ||
        end == 0)
        return std::nullopt;
    const std::chrono::year_month_day day{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                          std::chrono::day(static_cast<unsigned>(d))};
    if (!day.ok()) return std::nullopt;
    return SysTime(std::chrono::sys_days(day)) + std::chrono::hours(h) + std::chrono::minutes(mi) +
           std::chrono::seconds(s) + std::chrono::milliseconds(ms);
}

// Records the damage for the next start and tells the window.
void report_damage(const lib::AppHandle& app, const fs::path& app_data_dir, const std::string& problem) {
    DatabaseCheckState::Damage damage{problem, db::newest_good_backup(app_data_dir)};
    log::error(kWatchLog, "the window is told that quorlen.db is damaged; newest good backup: {}",
               damage.backup ? damage.backup->string() : std::string("none"));
    if (auto* state = app.states().get<DatabaseCheckState>()) state->set_damaged(damage);
    Json event = damage_json(damage);
    event.erase("damaged");
    app.emit(kDbDamagedEvent, event);
}

void run_watch(const lib::AppHandle& app, const fs::path& app_data_dir, const DatabaseWatchOptions& options,
               DatabaseWatch::Shared& shared) {
    {
        std::unique_lock<std::mutex> lock(shared.mutex);
        if (shared.changed.wait_for(lock, options.settle, [&] { return shared.cancel.load(); })) return;
    }
    // Reading the whole file must not slow what the user does meanwhile: it runs at the lowest
    // priority, and waits while a command of the window's is under way.
    platform::make_this_thread_background();
    const db::CheckHold hold = [activity = app.states().get_shared<lib::CommandActivity>()] {
        return activity && activity->call_under_way(kCallHoldsTheCheck);
    };
    auto checked = db::quick_check_file(db::db_path(app_data_dir), &shared.cancel, hold);
    if (shared.cancel.load()) return;
    if (!checked) {
        log::warn(kWatchLog, "quorlen.db could not be checked: {}", checked.error());
        return;
    }
    if (!checked->ok) {
        db::record_failed_check(app_data_dir, checked->problem);
        report_damage(app, app_data_dir, checked->problem);
        return;
    }
    log::info(kWatchLog, "quorlen.db passed its check");
    if (!startup_copy_due(app_data_dir, options.copy_every, now())) {
        // Damage only the full check sees (an index entry, a full-text segment) must not wait for
        // the next day's copy: the live file gets that check, paced and holding no lock against
        // the program.
        auto full = db::full_check_live(app_data_dir, &shared.cancel, hold);
        if (shared.cancel.load()) return;
        if (!full) return log::warn(kWatchLog, "quorlen.db could not be given its full check: {}", full.error());
        if (full->ok) return log::info(kWatchLog, "quorlen.db passed its full check");
        db::record_failed_check(app_data_dir, full->problem);
        report_damage(app, app_data_dir, "quorlen.db failed its integrity check: " + full->problem);
        return;
    }
    // The daily copy is where the full check costs the user nothing: it reads the copy, not the
    // file the program uses, on this thread at the lowest priority.
    auto copied = db::backup_database(app_data_dir, db::kStartupCopyLabel,
                                      db::BackupOptions{.paced = true, .cancel = &shared.cancel, .full_check = true});
    if (copied || shared.cancel.load()) return;
    log::error("quorlen::db::backup", "start-up backup failed: {}", copied.error());
    report_failed_copy(app, app_data_dir, copied.error());
}

}  // namespace

struct DamageListener::Shared {
    lib::AppHandle app;
    fs::path app_data_dir;
    std::atomic<bool> told{false};
};

namespace {

std::atomic<const DamageListener*> g_listening{nullptr};

// Whether the connection is the one on quorlen.db (tests and tools open other files).
bool on_live_file(sqlite3* db, const fs::path& app_data_dir) {
    const char* file = sqlite3_db_filename(db, "main");
    if (!file || !*file) return false;
    std::error_code ec;
    return fs::equivalent(file, db::db_path(app_data_dir), ec);
}

void damage_met(const std::shared_ptr<DamageListener::Shared>& shared, sqlite3* db, const std::string& message) {
    if (!on_live_file(db, shared->app_data_dir)) return;
    auto* state = shared->app.states().get<DatabaseCheckState>();
    if ((state && state->damaged()) || shared->told.exchange(true)) return;
    log::error(kWatchLog, "a statement met damage in quorlen.db: {}", message);
    // Kept at once, so that the next start refuses and db_check_status says so; finding the good
    // backup reads copies, which is no work for the thread that met the damage (it may be the one
    // that serves the window, holding the database's lock).
    db::record_failed_check(shared->app_data_dir, message);
    if (state) state->set_damaged({message, std::nullopt});
    auto report = [shared, message] { report_damage(shared->app, shared->app_data_dir, message); };
    if (!shared->app.runtime().spawn_blocking(report)) report();
}

}  // namespace

DamageListener::DamageListener(lib::AppHandle app, fs::path app_data_dir)
    : shared_(std::make_shared<Shared>(app, std::move(app_data_dir))) {
    g_listening.store(this);
    db::set_damage_hook([shared = shared_](sqlite3* db, const std::string& message) { damage_met(shared, db, message); });
}

DamageListener::~DamageListener() {
    const DamageListener* self = this;
    if (g_listening.compare_exchange_strong(self, nullptr)) db::set_damage_hook({});
}

void report_failed_copy(const lib::AppHandle& app, const fs::path& app_data_dir, const std::string& error) {
    // The copy checks the live file again when its own check fails (and records what it finds).
    if (db::failed_check_recorded(app_data_dir)) report_damage(app, app_data_dir, error);
}

void DatabaseCheckState::set_damaged(Damage damage) {
    std::lock_guard<std::mutex> lock(mutex_);
    damage_ = std::move(damage);
}

std::optional<DatabaseCheckState::Damage> DatabaseCheckState::damaged() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return damage_;
}

bool startup_copy_due(const fs::path& app_data_dir, std::chrono::hours every, SysTime at) {
    const std::string suffix = std::string("-") + db::kStartupCopyLabel + ".db";
    std::error_code ec;
    fs::directory_iterator it(app_data_dir / db::kBackupsDirName, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code type_ec;
        if (!name.ends_with(suffix) || it->symlink_status(type_ec).type() != fs::file_type::regular) continue;
        auto stamp = copy_stamp(name);
        if (stamp && *stamp <= at && at - *stamp < every) return false;
    }
    return true;
}

DatabaseWatch::DatabaseWatch(lib::AppHandle app, fs::path app_data_dir, DatabaseWatchOptions options)
    : shared_(std::make_shared<Shared>()) {
    std::thread thread([app, dir = std::move(app_data_dir), options, shared = shared_] {
        run_watch(app, dir, options, *shared);
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->finished = true;
        shared->changed.notify_all();
    });
    app.runtime().adopt(std::move(thread), [shared = shared_] {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->cancel.store(true);
        shared->changed.notify_all();
    });
}

DatabaseWatch::~DatabaseWatch() {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->cancel.store(true);
    shared_->changed.notify_all();
    shared_->changed.wait(lock, [this] { return shared_->finished; });
}

void DatabaseWatch::wait() {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->changed.wait(lock, [this] { return shared_->finished; });
}

void register_db_check_commands(lib::CommandRegistry& registry) {
    registry.sync("db_check_status", [](lib::Invocation& inv) -> Result<Json> {
        auto* state = inv.app().states().get<DatabaseCheckState>();
        return damage_json(state ? state->damaged() : std::nullopt);
    });
}

}  // namespace quorlen::data_ops
