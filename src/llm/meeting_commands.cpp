// The command bodies of the routed meeting features.
#include "lib/command.h"
#include "llm/cloud_queue.h"
#include "llm/meeting_ai.h"

namespace quorlen::llm {

// Each command body only unpacks its arguments and hands them to the feature's function, whose
// result or error goes back unchanged. The three handlers cover answers that arrive later through
// the queue, when no command is waiting for them.
void register_meeting_ai_commands(lib::CommandRegistry& registry) {
    using lib::Invocation;
    // A summary queued by an outage is stored when a retry delivers it (and copied on from there).
    set_queued_answer_handler(kSummaryFollowUp, [](const lib::AppHandle& app, const std::string& meeting_id,
                                                   const CompletionResponse& answer) -> Status {
        // The subject of a queued summary is the plain meeting id. The stored JSON is dropped
        // because a handler reports only success or an error.
        auto stored = store_summary_answer(app, meeting_id, answer.content);
        if (!stored) return fail(stored.error());
        return {};
    });
    // Here the subject is the JSON text built by report_subject, holding the meeting ids and the
    // report type. store_queued_report takes it apart again.
    set_queued_answer_handler(kReportFollowUp, [](const lib::AppHandle& app, const std::string& subject,
                                                  const CompletionResponse& answer) -> Status {
        auto stored = store_queued_report(app, subject, answer.content);
        if (!stored) return fail(stored.error());
        return {};
    });
    set_queued_answer_handler(kTagSuggestionsFollowUp, [](const lib::AppHandle& app, const std::string& subject,
                                                          const CompletionResponse& answer) -> Status {
        return deliver_queued_tag_suggestions(app, subject, answer.content);
    });
    registry.async("llm_summarise_routed", [](Invocation& inv) -> Result<Json> {
        auto meeting_id = inv.arg<std::string>("meetingId");
        auto voice = inv.opt<std::string>("voiceOverride");
        auto transcript = inv.opt<std::string>("transcriptOverride");
        // A page asks in the background: answered at once, it follows "llm:summary-status" (and
        // llm_summary_status) to the summary or its failure, holding no request open meanwhile.
        if (inv.opt<bool>("background").value_or(false)) {
            auto app = inv.app();
            // The closure captures copies because it runs on after this command has returned and
            // inv is gone; references would dangle. Its result is dropped, since the caller has
            // had its reply by then.
            bool started = app.runtime().spawn_blocking([app, meeting_id, voice, transcript] {
                (void)summarise_meeting(app, meeting_id, voice, transcript);
            });
            // Reported as an error, since a null reply would leave the page waiting for a status
            // that no task will ever set.
            if (!started) return fail("The summary was not started: Quorlen is shutting down");
            // Null means only that the work has started, not that a summary exists.
            return Json(nullptr);
        }
        return summarise_meeting(inv.app(), meeting_id, voice, transcript);
    });
    registry.async("llm_summary_status", [](Invocation& inv) -> Result<Json> {
        return summary_status(inv.app(), inv.arg<std::string>("meetingId"));
    });
    registry.async("llm_chat_routed", [](Invocation& inv) -> Result<Json> {
        auto meeting_id = inv.arg<std::string>("meetingId");
        auto message = inv.arg<std::string>("message");
        // Reading a vector demands an array here, and Json(history) below turns it back into the
        // one array value that chat_about_meeting expects. The entries are not checked at this
        // point; conversation_text copes with odd ones.
        auto history = inv.arg<std::vector<Json>>("history");
        auto voice = inv.opt<std::string>("voiceOverride");
        auto request_id = inv.opt<std::string>("requestId");
        return chat_about_meeting(inv.app(), meeting_id, message, Json(history), voice, request_id);
    });
    registry.async("llm_generate_report_routed", [](Invocation& inv) -> Result<Json> {
        auto ids = inv.arg<std::vector<std::string>>("meetingIds");
        auto type = inv.arg<std::string>("reportType");
        auto voice = inv.opt<std::string>("voiceOverride");
        return generate_report(inv.app(), ids, type, voice);
    });
    registry.async("llm_prepare_meeting_routed", [](Invocation& inv) -> Result<Json> {
        // The event is passed on as raw JSON because prepare_meeting picks out the title and the
        // attendees itself and has defaults for what is missing.
        auto event = inv.arg<Json>("calendarEvent");
        auto previous = inv.arg<std::vector<std::string>>("previousMeetings");
        auto notes = inv.arg<std::vector<std::string>>("relevantNotes");
        auto voice = inv.opt<std::string>("voiceOverride");
        return prepare_meeting(inv.app(), event, previous, notes, voice);
    });
    registry.async("llm_suggest_tags_routed", [](Invocation& inv) -> Result<Json> {
        auto workspace = inv.arg<std::string>("workspaceId");
        auto name = inv.arg<std::string>("nodeName");
        auto summary = inv.arg<std::string>("contentSummary");
        auto existing = inv.arg<std::vector<std::string>>("existingTags");
        // Tag suggestions take no voice override, unlike the other commands here that call a
        // model.
        return suggest_tags(inv.app(), workspace, name, summary, existing);
    });
}

}  // namespace quorlen::llm
