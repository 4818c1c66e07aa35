-- The meeting page reads a meeting's lines in time order, and a line pushed from a phone looks
-- for the store line of the same meeting and start: both by meeting, so neither reads every
-- stored line of every meeting.
CREATE INDEX IF NOT EXISTS idx_legacy_transcript_lines_meeting ON legacy_transcript_lines (meeting_id, timestamp);
