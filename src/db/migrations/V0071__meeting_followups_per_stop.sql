-- Every stop of a recording is owed its own steps. `generation` tells the owed work of one stop
-- (or one transcription) from the next: a step still running for an earlier stop moves on, or
-- ends, only the work it was run for, never what a later stop is owed. The speakers of a
-- transcribed meeting are identified by the program too ('speakers'), before its summary.
CREATE TABLE meeting_followups_next (
    meeting_id  TEXT PRIMARY KEY,
    step        TEXT NOT NULL CHECK (step IN ('stop', 'transcribe', 'speakers', 'summarise', 'remember')),
    updated_at  INTEGER NOT NULL,
    generation  INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;
INSERT INTO meeting_followups_next (meeting_id, step, updated_at, generation)
    SELECT meeting_id, step, updated_at, updated_at FROM meeting_followups;
DROP TABLE meeting_followups;
ALTER TABLE meeting_followups_next RENAME TO meeting_followups;
