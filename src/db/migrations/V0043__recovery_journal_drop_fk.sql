-- Journal keys of notes not saved yet ("untitled:...") name no note: the key keeps NOT NULL but
-- loses its foreign key.
CREATE TABLE note_recovery_journals_v43_new (
    id          TEXT PRIMARY KEY,
    note_id     TEXT NOT NULL,
    entry       TEXT NOT NULL,
    created_at  TEXT NOT NULL DEFAULT (datetime('now'))
);

INSERT INTO note_recovery_journals_v43_new (id, note_id, entry, created_at)
SELECT id, note_id, entry, created_at FROM note_recovery_journals;

DROP TABLE note_recovery_journals;
ALTER TABLE note_recovery_journals_v43_new RENAME TO note_recovery_journals;

CREATE INDEX IF NOT EXISTS idx_note_recovery_journals_note_id ON note_recovery_journals (note_id);
