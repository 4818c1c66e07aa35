// Front-end commands on the settings record: the whole record, the tour and hint flags and the
// main window's geometry. Writers hold the settings lock across the save.
#include "core/time.h"
#include "lib/command.h"
#include "settings/settings.h"

namespace quorlen::settings {
namespace {

// "2026-12-15T19:08:05Z": UTC, whole seconds (the fraction is dropped).
std::string utc_timestamp_now() { return format_utc(now(), "%Y-%m-%dT%H:%M:%SZ"); }

// Readers hold the lock only while copying; a poisoned lock is an internal error for them.
template <class F>
Result<Json> read_settings(lib::Invocation& inv, F encode) {
    auto& state = inv.state<SettingsState>("state");
    Settings copy;
    {
        auto lock = state.settings.lock();
        if (!lock) return fail(kSettingsMutexPoisoned);
        copy = **lock;
    }
    return encode(copy);
}

// A marker changes the record, then saves it; the change stays in memory when the save fails.
template <class F>
Result<Json> mark(lib::Invocation& inv, F change) {
    auto& state = inv.state<SettingsState>("state");
    auto lock = QTRY(state.settings.lock());
    const Settings previous = *lock;
    change(*lock);
    QCHECK(save_settings(*lock, previous));
    return nullptr;
}

Result<Json> update_settings(lib::Invocation& inv) {
    auto& state = inv.state<SettingsState>("state");
    Json patch = inv.arg<Json>("settings");
    auto lock = QTRY(state.settings.lock());
    Json merged = serialize_settings(*lock);
    if (patch.is_object()) {
        for (auto it = patch.begin(); it != patch.end(); ++it) merged[it.key()] = it.value();
    }
    Settings next = QTRY(deserialize_settings(merged));
    QCHECK(save_settings(next, *lock));
    *lock = std::move(next);
    return nullptr;
}

Result<Json> save_window_bounds(lib::Invocation& inv) {
    auto& state = inv.state<SettingsState>("state");
    WindowBounds bounds;
    bounds.x = inv.arg<std::int32_t>("x");
    bounds.y = inv.arg<std::int32_t>("y");
    bounds.width = inv.arg<std::uint32_t>("width");
    bounds.height = inv.arg<std::uint32_t>("height");
    // Geometry from a window that was off screen or collapsed is not worth restoring.
    if (bounds.x < -10000 || bounds.y < -10000 || bounds.width < 400 || bounds.height < 300) return nullptr;
    auto lock = QTRY(state.settings.lock());
    const Settings previous = *lock;
    lock->windowBounds = bounds;
    // A failed save is not reported: the bounds reach the file with the next successful save.
    (void)save_settings(*lock, previous);
    return nullptr;
}

}  // namespace

void register_commands(lib::CommandRegistry& registry) {
    registry.sync("get_settings", [](lib::Invocation& inv) {
        return read_settings(inv, [](const Settings& s) -> Json { return serialize_settings(s); });
    });
    registry.sync("update_settings", update_settings);
    registry.sync("tour_get_state", [](lib::Invocation& inv) {
        return read_settings(inv, [](const Settings& s) -> Json {
            Json out = Json::object();
            out["completedAt"] = json_or_null(s.tourCompletedAt);
            out["skippedAt"] = json_or_null(s.tourSkippedAt);
            return out;
        });
    });
    registry.sync("tour_mark_completed", [](lib::Invocation& inv) {
        return mark(inv, [](Settings& s) { s.tourCompletedAt = utc_timestamp_now(); });
    });
    registry.sync("tour_mark_skipped", [](lib::Invocation& inv) {
        return mark(inv, [](Settings& s) { s.tourSkippedAt = utc_timestamp_now(); });
    });
    registry.sync("tour_reset", [](lib::Invocation& inv) {
        return mark(inv, [](Settings& s) {
            s.tourCompletedAt.reset();
            s.tourSkippedAt.reset();
        });
    });
    registry.sync("hints_get_state", [](lib::Invocation& inv) {
        return read_settings(inv, [](const Settings& s) -> Json {
            Json out = Json::object();
            out["transcriptDrawerSeen"] = json_or_null(s.hintTranscriptDrawerSeen);
            return out;
        });
    });
    registry.sync("hint_mark_transcript_drawer_seen", [](lib::Invocation& inv) {
        return mark(inv, [](Settings& s) { s.hintTranscriptDrawerSeen = utc_timestamp_now(); });
    });
    registry.sync("save_window_bounds", save_window_bounds);
}

}  // namespace quorlen::settings
