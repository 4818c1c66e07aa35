-- Content store, meeting records, calendar tables and the key/value settings table.
-- Text ids, UTC text times, soft delete through deleted_at, 0/1 booleans.

CREATE TABLE IF NOT EXISTS workspaces (
    id          TEXT PRIMARY KEY,
    name        TEXT NOT NULL,
    color       TEXT,
    icon        TEXT,
    created_at  TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at  TEXT NOT NULL DEFAULT (datetime('now')),
    deleted_at  TEXT
);
CREATE INDEX IF NOT EXISTS idx_workspaces_active ON workspaces (updated_at DESC) WHERE deleted_at IS NULL;

CREATE TABLE IF NOT EXISTS notes (
    id            TEXT PRIMARY KEY,
    workspace_id  TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    parent_id     TEXT REFERENCES notes(id) ON DELETE CASCADE,
    title         TEXT NOT NULL,
    sort_order    INTEGER NOT NULL DEFAULT 0,
    created_at    TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at    TEXT NOT NULL DEFAULT (datetime('now')),
    deleted_at    TEXT
);
CREATE INDEX IF NOT EXISTS idx_notes_workspace_id ON notes (workspace_id);
CREATE INDEX IF NOT EXISTS idx_notes_parent_id ON notes (parent_id);
CREATE INDEX IF NOT EXISTS idx_notes_active ON notes (workspace_id, sort_order) WHERE deleted_at IS NULL;

CREATE TABLE IF NOT EXISTS elements (
    id             TEXT PRIMARY KEY,
    owner_note_id  TEXT NOT NULL REFERENCES notes(id) ON DELETE CASCADE,
    element_type   TEXT NOT NULL CHECK (element_type IN ('meeting', 'note_card', 'document')),
    source_id      TEXT NOT NULL,
    created_at     TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at     TEXT NOT NULL DEFAULT (datetime('now')),
    deleted_at     TEXT
);
CREATE INDEX IF NOT EXISTS idx_elements_owner_note_id ON elements (owner_note_id);
CREATE INDEX IF NOT EXISTS idx_elements_source ON elements (element_type, source_id);
CREATE INDEX IF NOT EXISTS idx_elements_active ON elements (owner_note_id) WHERE deleted_at IS NULL;

CREATE TABLE IF NOT EXISTS canvas_positions (
    id          TEXT PRIMARY KEY,
    element_id  TEXT NOT NULL REFERENCES elements(id) ON DELETE CASCADE,
    note_id     TEXT NOT NULL REFERENCES notes(id) ON DELETE CASCADE,
    x           REAL NOT NULL DEFAULT 0,
    y           REAL NOT NULL DEFAULT 0,
    width       REAL NOT NULL DEFAULT 320,
    height      REAL NOT NULL DEFAULT 200,
    z_index     INTEGER NOT NULL DEFAULT 0,
    created_at  TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at  TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (element_id, note_id)
);
CREATE INDEX IF NOT EXISTS idx_canvas_positions_note_id ON canvas_positions (note_id);
CREATE INDEX IF NOT EXISTS idx_canvas_positions_element_id ON canvas_positions (element_id);

CREATE TABLE IF NOT EXISTS meetings (
    id           TEXT PRIMARY KEY,
    title        TEXT NOT NULL DEFAULT 'Untitled Meeting',
    started_at   TEXT,
    ended_at     TEXT,
    duration_ms  INTEGER,
    audio_path   TEXT,
    status       TEXT NOT NULL DEFAULT 'idle' CHECK (status IN ('idle', 'recording', 'processing', 'done', 'error')),
    created_at   TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at   TEXT NOT NULL DEFAULT (datetime('now')),
    deleted_at   TEXT
);
CREATE INDEX IF NOT EXISTS idx_meetings_active ON meetings (started_at DESC) WHERE deleted_at IS NULL;

CREATE TABLE IF NOT EXISTS transcript_lines (
    id          TEXT PRIMARY KEY,
    meeting_id  TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
    speaker_id  TEXT,
    text        TEXT NOT NULL,
    start_ms    INTEGER NOT NULL,
    end_ms      INTEGER NOT NULL,
    confidence  REAL,
    created_at  TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_transcript_lines_meeting ON transcript_lines (meeting_id, start_ms);

CREATE TABLE IF NOT EXISTS speakers (
    id          TEXT PRIMARY KEY,
    meeting_id  TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
    label       TEXT NOT NULL,
    name        TEXT,
    color       TEXT,
    created_at  TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at  TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_speakers_meeting_id ON speakers (meeting_id);

CREATE TABLE IF NOT EXISTS annotations (
    id          TEXT PRIMARY KEY,
    meeting_id  TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
    at_ms       INTEGER NOT NULL,
    body        TEXT NOT NULL,
    created_at  TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at  TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_annotations_meeting_id ON annotations (meeting_id);

CREATE TABLE IF NOT EXISTS summaries (
    id          TEXT PRIMARY KEY,
    meeting_id  TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
    body        TEXT NOT NULL,
    model       TEXT,
    created_at  TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at  TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_summaries_meeting_id ON summaries (meeting_id);

-- Action items of a meeting (first shape; becomes the task table later).
CREATE TABLE IF NOT EXISTS actions (
    id          TEXT PRIMARY KEY,
    meeting_id  TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
    body        TEXT NOT NULL,
    assignee    TEXT,
    due_date    TEXT,
    status      TEXT NOT NULL DEFAULT 'open' CHECK (status IN ('open', 'done', 'dismissed')),
    created_at  TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at  TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_actions_meeting_id ON actions (meeting_id);

CREATE TABLE IF NOT EXISTS chat_messages (
    id          TEXT PRIMARY KEY,
    meeting_id  TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
    role        TEXT NOT NULL CHECK (role IN ('user', 'assistant')),
    content     TEXT NOT NULL,
    created_at  TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_chat_messages_meeting_id ON chat_messages (meeting_id);

CREATE TABLE IF NOT EXISTS note_cards (
    id          TEXT PRIMARY KEY,
    title       TEXT NOT NULL DEFAULT '',
    body_json   TEXT,
    body_text   TEXT,
    created_at  TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at  TEXT NOT NULL DEFAULT (datetime('now')),
    deleted_at  TEXT
);

CREATE TABLE IF NOT EXISTS documents (
    id          TEXT PRIMARY KEY,
    title       TEXT NOT NULL,
    file_path   TEXT,
    mime_type   TEXT,
    size_bytes  INTEGER,
    created_at  TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at  TEXT NOT NULL DEFAULT (datetime('now')),
    deleted_at  TEXT
);

CREATE TABLE IF NOT EXISTS tags (
    id            TEXT PRIMARY KEY,
    workspace_id  TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    name          TEXT NOT NULL,
    color         TEXT,
    created_at    TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at    TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (workspace_id, name)
);
CREATE INDEX IF NOT EXISTS idx_tags_workspace_id ON tags (workspace_id);

CREATE TABLE IF NOT EXISTS element_tags (
    element_id  TEXT NOT NULL REFERENCES elements(id) ON DELETE CASCADE,
    tag_id      TEXT NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
    created_at  TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (element_id, tag_id)
);
CREATE INDEX IF NOT EXISTS idx_element_tags_tag_id ON element_tags (tag_id);

-- Links between elements (first shape: element targets only).
CREATE TABLE IF NOT EXISTS connections (
    id                 TEXT PRIMARY KEY,
    source_element_id  TEXT NOT NULL REFERENCES elements(id) ON DELETE CASCADE,
    target_element_id  TEXT NOT NULL REFERENCES elements(id) ON DELETE CASCADE,
    relationship_type  TEXT NOT NULL DEFAULT 'link',
    strength           REAL,
    created_at         TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at         TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (source_element_id, target_element_id, relationship_type)
);
CREATE INDEX IF NOT EXISTS idx_connections_source ON connections (source_element_id);
CREATE INDEX IF NOT EXISTS idx_connections_target ON connections (target_element_id);
CREATE INDEX IF NOT EXISTS idx_connections_type ON connections (relationship_type);

-- Element embeddings (first shape: vectors as JSON text).
CREATE TABLE IF NOT EXISTS embeddings (
    id           TEXT PRIMARY KEY,
    element_id   TEXT NOT NULL REFERENCES elements(id) ON DELETE CASCADE,
    model        TEXT NOT NULL,
    vector_json  TEXT NOT NULL,
    created_at   TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (element_id, model)
);
CREATE INDEX IF NOT EXISTS idx_embeddings_element_id ON embeddings (element_id);

CREATE TABLE IF NOT EXISTS calendar_accounts (
    id             TEXT PRIMARY KEY,
    provider       TEXT NOT NULL CHECK (provider IN ('google', 'microsoft')),
    email          TEXT NOT NULL,
    access_token   TEXT,
    refresh_token  TEXT,
    token_expiry   TEXT,
    created_at     TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at     TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (provider, email)
);

CREATE TABLE IF NOT EXISTS calendar_events (
    id                   TEXT PRIMARY KEY,
    calendar_account_id  TEXT NOT NULL REFERENCES calendar_accounts(id) ON DELETE CASCADE,
    external_id          TEXT NOT NULL,
    title                TEXT NOT NULL,
    starts_at            TEXT NOT NULL,
    ends_at              TEXT,
    meeting_id           TEXT REFERENCES meetings(id) ON DELETE SET NULL,
    raw_json             TEXT,
    created_at           TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at           TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (calendar_account_id, external_id)
);
CREATE INDEX IF NOT EXISTS idx_calendar_events_starts_at ON calendar_events (starts_at DESC);
CREATE INDEX IF NOT EXISTS idx_calendar_events_meeting_id ON calendar_events (meeting_id);

CREATE TABLE IF NOT EXISTS app_settings (
    key         TEXT PRIMARY KEY,
    value       TEXT NOT NULL,
    updated_at  TEXT NOT NULL DEFAULT (datetime('now'))
);
