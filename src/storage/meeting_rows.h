#pragma once
// The meeting store's rows of one meeting, as deleted when the meeting goes: by the window's
// delete and by a paired device's. Each statement takes the meeting's id as ?1.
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

}  // namespace quorlen::storage
