-- The note-canvas store of this generation: notes, free-positioned elements, links, assets.
-- Times are integer Unix milliseconds.
PRAGMA foreign_keys = OFF;

CREATE TABLE IF NOT EXISTS nl_notes (
    id            TEXT PRIMARY KEY,
    workspace_id  TEXT,
    title         TEXT NOT NULL DEFAULT '',
    created_at    INTEGER NOT NULL,
    updated_at    INTEGER NOT NULL,
    trashed_at    INTEGER,
    canvas_pan_x  REAL NOT NULL DEFAULT 0,
    canvas_pan_y  REAL NOT NULL DEFAULT 0,
    canvas_zoom   REAL NOT NULL DEFAULT 1
);

CREATE TABLE IF NOT EXISTS nl_elements (
    id          TEXT PRIMARY KEY,
    note_id     TEXT NOT NULL REFERENCES nl_notes(id) ON DELETE CASCADE,
    type        TEXT NOT NULL CHECK (type IN ('text', 'transcription', 'image', 'event_link', 'file_link')),
    x           REAL NOT NULL DEFAULT 0,
    y           REAL NOT NULL DEFAULT 0,
    width       REAL NOT NULL DEFAULT 320,
    height      REAL NOT NULL DEFAULT 200,
    z_index     INTEGER NOT NULL DEFAULT 0,
    payload     TEXT NOT NULL DEFAULT '{}',
    created_at  INTEGER NOT NULL,
    updated_at  INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_nl_elements_note_id ON nl_elements (note_id);

CREATE TABLE IF NOT EXISTS nl_element_links (
    id                 TEXT PRIMARY KEY,
    source_element_id  TEXT NOT NULL REFERENCES nl_elements(id) ON DELETE CASCADE,
    target_kind        TEXT NOT NULL CHECK (target_kind IN ('element', 'note')),
    target_note_id     TEXT,
    target_element_id  TEXT,
    label              TEXT,
    created_at         INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS nl_assets (
    id             TEXT PRIMARY KEY,
    relative_path  TEXT NOT NULL,
    mime_type      TEXT,
    byte_size      INTEGER,
    created_at     INTEGER NOT NULL
);

PRAGMA foreign_keys = ON;
