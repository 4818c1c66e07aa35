#pragma once
// The meeting store's rows of one meeting, as deleted when the meeting goes: by the window's
// delete and by a paired device's. Each statement takes the meeting's id as ?1.
#include <string>
#include <string_view>
#include <vector>

namespace quorlen::storage {

inline constexpr const char* kMeetingStoreRowDeletes[] = {
    "DELETE FROM legacy_graph_layout WHERE meeting_id = ?1",
    "DELETE FROM legacy_meeting_topics WHERE meeting_id = ?1",
    "DELETE FROM legacy_meeting_links WHERE source_meeting_id = ?1 OR target_meeting_id = ?1",
    "DELETE FROM legacy_chat_messages WHERE meeting_id = ?1",
    "DELETE FROM legacy_annotations WHERE meeting_id = ?1",
    "DELETE FROM legacy_transcript_lines WHERE meeting_id = ?1",
    "DELETE FROM legacy_speakers WHERE meeting_id = ?1",
    "DELETE FROM legacy_summaries WHERE meeting_id = ?1",
    "DELETE FROM legacy_actions WHERE meeting_id = ?1",
    "DELETE FROM legacy_diarization_segments WHERE meeting_id = ?1",
    "DELETE FROM legacy_meetings_diarization_confirmed WHERE meeting_id = ?1",
    "DELETE FROM legacy_meetings WHERE id = ?1",
};

// Clearing the whole store: every table above emptied (so a table a meeting gains is cleared
// too), the store's rows of no single meeting, and the steps still owed to recordings, whose
// files the clear removes along with the meetings they were for.
inline std::vector<std::string> store_clear_statements() {
    std::vector<std::string> out;
    for (std::string_view sql : kMeetingStoreRowDeletes) out.emplace_back(sql.substr(0, sql.find(" WHERE ")));
    for (const char* table : {"legacy_graph_chat", "legacy_clusters", "legacy_reports", "meeting_followups"})
        out.push_back(std::string("DELETE FROM ") + table);
    return out;
}

}  // namespace quorlen::storage
