-- What the program still owes a recording the user stopped: closing it ('stop', asked for before
-- the recording's last audio arrived), its transcription ('transcribe'), its automatic summary
-- ('summarise') and the memory's reading of the result ('remember'). Kept here rather than in the window, so a reload, a closed window or the end of
-- the program between the steps leaves the rest to be done, once, by the program.
CREATE TABLE IF NOT EXISTS meeting_followups (
    meeting_id  TEXT PRIMARY KEY,
    step        TEXT NOT NULL CHECK (step IN ('stop', 'transcribe', 'summarise', 'remember')),
    updated_at  INTEGER NOT NULL
) WITHOUT ROWID;
