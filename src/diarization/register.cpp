// The diarization and voice commands, the managed state and the start-up step.
#include "core/log.h"
#include "db/db_state.h"
#include "diarization/diarization.h"
#include "diarization/voice_presets.h"
#include "llm/router.h"

namespace quorlen::diarization {

void manage_states(lib::ManagedStates& states) { states.emplace<DiarizationState>(); }

// The state is registered first because the commands and the run look it up in the application's
// states. The presets are loaded before the router receives the function that serves them.
void setup_diarization(lib::AppHandle& app) {
    manage_states(app.states());
    voice::load_voice_presets(app);
    llm::set_voice_preset_hook(voice::voice_preset_prompt);
}

void register_commands(lib::CommandRegistry& registry) {
    registry.sync("diarization_run", [](lib::Invocation& inv) -> Result<Json> {
        const auto meeting_id = inv.arg<std::string>("meetingId");
        // Left out, the count stays empty and the worker is passed -1 for its speakers argument.
        const auto speakers = inv.opt<std::uint32_t>("numSpeakers");
        (void)inv.state<DiarizationState>("diarState");
        // Success means only that the run was accepted and handed to the runtime. Its outcome
        // comes later as an event, while a refusal, such as a second run for the same meeting, is
        // returned here.
        QCHECK(start_diarization(inv.app(), meeting_id, speakers));
        return Json(nullptr);
    });
    registry.sync("diarization_is_available", [](lib::Invocation&) -> Result<Json> {
        return Json(diarization_is_available());
    });
    registry.sync("diarization_download_model", [](lib::Invocation&) -> Result<Json> {
        return fail("Download sherpa-onnx models manually. See Hesmara/native/diarization/SETUP.md for instructions.");
    });
    registry.sync("speakers_clear_embeddings", [](lib::Invocation& inv) -> Result<Json> {
        auto* state = inv.app().states().get<db::DbState>();
        if (!state) return fail("quorlen.db DbState not registered");
        auto conn = QTRY(state->conn.lock());
        // Without a WHERE clause this empties the whole table. Cluster embeddings held in
        // DiarizationState for a meeting are not touched.
        auto deleted = conn->execute("DELETE FROM speaker_embeddings");
        if (!deleted) {
            // The database's own error text goes only to the log; the page gets the short fixed
            // text below.
            log::warn(kLogTarget, "clear voiceprints failed: clear_voiceprints: {}", deleted.error());
            return fail("clear_voiceprints");
        }
        return Json(*deleted);
    });
    registry.sync("diarization_confirm", [](lib::Invocation& inv) -> Result<Json> {
        const auto meeting_id = inv.arg<std::string>("meetingId");
        const auto assignments = inv.arg<Json>("assignments");
        // Reading the argument as Json accepts any shape, so the check for an array is made by
        // hand. An empty array passes.
        if (!assignments.is_array())
            throw lib::ArgumentError("invalid args `assignments` for command `diarization_confirm`: invalid type: " +
                                     json_type_name(assignments) + ", expected a sequence");
        (void)inv.state<db::DbState>("db");
        (void)inv.state<DiarizationState>("diarState");
        return diarization_confirm(inv.app(), meeting_id, assignments);
    });
    registry.sync("diarization_get_segments", [](lib::Invocation& inv) -> Result<Json> {
        const auto meeting_id = inv.arg<std::string>("meetingId");
        // The guard stays alive until the lambda returns, so the connection is locked for the
        // whole query.
        auto conn = QTRY(inv.state<db::DbState>("db").conn.lock());
        return diarization_get_segments(*conn, meeting_id);
    });
    registry.sync("diarization_has_run", [](lib::Invocation& inv) -> Result<Json> {
        const auto meeting_id = inv.arg<std::string>("meetingId");
        auto conn = QTRY(inv.state<db::DbState>("db").conn.lock());
        return Json(diarization_has_run(*conn, meeting_id));
    });
    // The voice commands go into the same registry, so one call to this function registers both
    // groups.
    voice::register_voice_commands(registry);
}

}  // namespace quorlen::diarization
