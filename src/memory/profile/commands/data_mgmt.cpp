// The bounds form, export, import and clearing of the memory.
#include "memory/profile/bounds.h"
#include "memory/profile/commands/args.h"
#include "memory/profile/transfer.h"

namespace quorlen::memory::profile {

// Registers the handlers for the limits on the memory and for moving or wiping its contents.
// Import passes the DbState on without locking here, while the others lock the connection and keep
// it until they return.
void register_data_commands(lib::CommandRegistry& registry) {
    registry.async("mem_bounds_get", [](lib::Invocation& inv) -> Result<Json> {
        auto conn = QTRY(db_state(inv).conn.lock());
        return bounds_to_json(QTRY(load_bounds(*conn)));
    });
    registry.async("mem_bounds_set", [](lib::Invocation& inv) -> Result<Json> {
        const auto bounds = record_arg<Bounds>(inv, "bounds", bounds_from_json);
        // A value from validate_bounds is the text of the refusal; an empty result means the
        // bounds are accepted. This needs no database, so it comes before the lock.
        if (auto refused = validate_bounds(bounds)) return fail(*refused);
        auto conn = QTRY(db_state(inv).conn.lock());
        auto active = conn->query_int("SELECT COUNT(*) FROM mem_interests WHERE is_active = 1");
        if (!active) return fail(active.error());
        const std::int64_t count = active->value_or(0);
        // A limit equal to the count is allowed: with 12 active interests, 12 passes and 11 is
        // refused. The lock is held from the count through the save, so no other holder of it can
        // add an interest in between.
        if (count > bounds.max_interests)
            return fail(fmt::format("Cannot set max_interests to {} — you have {} active interests. Deprecate some first.",
                                    bounds.max_interests, count));
        QCHECK(save_bounds(bounds, *conn));
        // Read back after saving, so the answer shows what is stored rather than what was sent.
        return bounds_to_json(QTRY(load_bounds(*conn)));
    });
    registry.async("mem_profile_export", [](lib::Invocation& inv) -> Result<Json> {
        auto conn = QTRY(db_state(inv).conn.lock());
        return Json(QTRY(export_profile(*conn)));
    });
    registry.async("mem_profile_import", [](lib::Invocation& inv) -> Result<Json> {
        const auto text = inv.arg<std::string>("json");
        const bool overwrite = inv.arg<bool>("overwrite");
        QCHECK(import_profile(db_state(inv), text, overwrite));
        return Json(nullptr);
    });
    registry.async("mem_clear_all_data", [](lib::Invocation& inv) -> Result<Json> {
        auto conn = QTRY(db_state(inv).conn.lock());
        QCHECK(clear_memory(*conn));
        return Json(nullptr);
    });
}

}  // namespace quorlen::memory::profile
