-- Recording files of deleted meetings still to remove. A delete writes its row in the same
-- transaction as the rows it removes and takes it away once the files are gone, so a program
-- cut short in between removes them at its next start; a delete that never committed leaves
-- the meeting whole, files included.
CREATE TABLE IF NOT EXISTS meeting_file_removals (
    meeting_id  TEXT PRIMARY KEY,
    queued_at   INTEGER NOT NULL
) WITHOUT ROWID;
