-- Prepares the content tables for the note canvas: saved pan and zoom, event-link elements,
-- links to whole notes, and the editor's recovery journal.
PRAGMA defer_foreign_keys = ON;

ALTER TABLE notes ADD COLUMN canvas_pan_x REAL NOT NULL DEFAULT 0;
ALTER TABLE notes ADD COLUMN canvas_pan_y REAL NOT NULL DEFAULT 0;
ALTER TABLE notes ADD COLUMN canvas_zoom REAL NOT NULL DEFAULT 1;

CREATE TABLE elements_v40_new (
    id                   TEXT PRIMARY KEY,
    owner_note_id        TEXT NOT NULL REFERENCES notes(id) ON DELETE CASCADE,
    element_type         TEXT NOT NULL CHECK (element_type IN ('meeting', 'note_card', 'document', 'task_board', 'event_link')),
    source_id            TEXT NOT NULL,
    created_at           TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at           TEXT NOT NULL DEFAULT (datetime('now')),
    deleted_at           TEXT,
    exclude_from_memory  INTEGER NOT NULL DEFAULT 0
);

INSERT INTO elements_v40_new
       (id, owner_note_id, element_type, source_id, created_at, updated_at, deleted_at, exclude_from_memory)
SELECT id, owner_note_id, element_type, source_id, created_at, updated_at, deleted_at, exclude_from_memory
  FROM elements;

DROP TABLE elements;
ALTER TABLE elements_v40_new RENAME TO elements;

CREATE INDEX IF NOT EXISTS idx_elements_owner_note_id ON elements (owner_note_id);
CREATE INDEX IF NOT EXISTS idx_elements_source ON elements (element_type, source_id);
CREATE INDEX IF NOT EXISTS idx_elements_active ON elements (owner_note_id) WHERE deleted_at IS NULL;

CREATE TABLE IF NOT EXISTS element_event_links (
    element_id   TEXT PRIMARY KEY REFERENCES elements(id) ON DELETE CASCADE,
    event_id     TEXT NOT NULL,
    title        TEXT,
    start_time   TEXT,
    end_time     TEXT,
    location     TEXT,
    meeting_url  TEXT,
    raw_json     TEXT,
    created_at   TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at   TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_element_event_links_event_id ON element_event_links (event_id);

CREATE TABLE connections_v40_new (
    id                 TEXT PRIMARY KEY,
    source_element_id  TEXT NOT NULL REFERENCES elements(id) ON DELETE CASCADE,
    target_element_id  TEXT REFERENCES elements(id) ON DELETE CASCADE,
    target_note_id     TEXT REFERENCES notes(id) ON DELETE CASCADE,
    target_kind        TEXT NOT NULL DEFAULT 'element' CHECK (target_kind IN ('element', 'note')),
    label              TEXT,
    relationship_type  TEXT NOT NULL DEFAULT 'link',
    strength           REAL,
    created_at         TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at         TEXT NOT NULL DEFAULT (datetime('now')),
    CHECK ((target_kind = 'element' AND target_element_id IS NOT NULL AND target_note_id IS NULL)
        OR (target_kind = 'note' AND target_note_id IS NOT NULL AND target_element_id IS NULL))
);

INSERT INTO connections_v40_new
       (id, source_element_id, target_element_id, target_note_id, target_kind, label,
        relationship_type, strength, created_at, updated_at)
SELECT id, source_element_id, target_element_id, NULL, 'element', NULL,
       relationship_type, strength, created_at, updated_at
  FROM connections;

DROP TABLE connections;
ALTER TABLE connections_v40_new RENAME TO connections;

CREATE INDEX IF NOT EXISTS idx_connections_source ON connections (source_element_id);
CREATE INDEX IF NOT EXISTS idx_connections_target ON connections (target_element_id);
CREATE INDEX IF NOT EXISTS idx_connections_target_note ON connections (target_note_id);
CREATE INDEX IF NOT EXISTS idx_connections_type ON connections (relationship_type);
CREATE UNIQUE INDEX IF NOT EXISTS idx_connections_unique_element
    ON connections (source_element_id, target_element_id, relationship_type) WHERE target_kind = 'element';
CREATE UNIQUE INDEX IF NOT EXISTS idx_connections_unique_note
    ON connections (source_element_id, target_note_id, relationship_type) WHERE target_kind = 'note';

CREATE TABLE IF NOT EXISTS note_recovery_journals (
    id          TEXT PRIMARY KEY,
    note_id     TEXT NOT NULL REFERENCES notes(id) ON DELETE CASCADE,
    entry       TEXT NOT NULL,
    created_at  TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_note_recovery_journals_note_id ON note_recovery_journals (note_id);
