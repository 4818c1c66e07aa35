-- Tables with the layout of the older separate meeting database. The legacy_ tables carry the
-- prefix because their names collide with current tables; they have no foreign keys. Times are
-- integer Unix milliseconds unless noted. Structure only: nothing is copied here.

CREATE TABLE IF NOT EXISTS legacy_meetings (
    id            TEXT PRIMARY KEY,
    title         TEXT,
    created_at    INTEGER,
    duration      INTEGER,
    status        TEXT,
    participants  TEXT,
    description   TEXT,
    tags          TEXT
);

CREATE TABLE IF NOT EXISTS legacy_transcript_lines (
    id             TEXT PRIMARY KEY,
    meeting_id     TEXT,
    speaker_id     TEXT,
    text           TEXT,
    timestamp      INTEGER,
    end_timestamp  INTEGER,
    is_final       INTEGER DEFAULT 0,
    audio_offset   INTEGER,
    edited         INTEGER DEFAULT 0,
    created_at     TEXT
);

CREATE TABLE IF NOT EXISTS legacy_annotations (
    id                  TEXT PRIMARY KEY,
    transcript_line_id  TEXT,
    meeting_id          TEXT,
    text                TEXT,
    created_at          INTEGER
);

CREATE TABLE IF NOT EXISTS legacy_speakers (
    id          TEXT PRIMARY KEY,
    meeting_id  TEXT,
    name        TEXT,
    color       TEXT
);

CREATE TABLE IF NOT EXISTS legacy_summaries (
    meeting_id    TEXT PRIMARY KEY,
    tldr          TEXT,
    key_points    TEXT,
    action_items  TEXT,
    decisions     TEXT,
    created_at    INTEGER
);

CREATE TABLE IF NOT EXISTS legacy_plugins (
    id            TEXT PRIMARY KEY,
    name          TEXT,
    version       TEXT,
    enabled       INTEGER DEFAULT 1,
    installed_at  INTEGER,
    config        TEXT
);

CREATE TABLE IF NOT EXISTS legacy_chat_messages (
    id              TEXT PRIMARY KEY,
    meeting_id      TEXT,
    role            TEXT,
    content         TEXT,
    summary_update  TEXT,
    created_at      INTEGER
);

CREATE TABLE IF NOT EXISTS legacy_meeting_topics (
    id          TEXT PRIMARY KEY,
    meeting_id  TEXT,
    topic       TEXT,
    weight      REAL,
    source      TEXT,
    created_at  INTEGER
);

CREATE TABLE IF NOT EXISTS legacy_meeting_links (
    id                 TEXT PRIMARY KEY,
    source_meeting_id  TEXT,
    target_meeting_id  TEXT,
    strength           REAL,
    shared_topics      TEXT,
    link_type          TEXT,
    created_at         INTEGER
);

CREATE TABLE IF NOT EXISTS legacy_clusters (
    id           TEXT PRIMARY KEY,
    name         TEXT,
    colour       TEXT,
    meeting_ids  TEXT,
    description  TEXT,
    tags         TEXT,
    created_at   INTEGER,
    updated_at   INTEGER
);

CREATE TABLE IF NOT EXISTS legacy_graph_layout (
    meeting_id  TEXT PRIMARY KEY,
    x           REAL,
    y           REAL,
    pinned      INTEGER DEFAULT 0,
    updated_at  INTEGER
);

CREATE TABLE IF NOT EXISTS legacy_graph_chat (
    id          TEXT PRIMARY KEY,
    role        TEXT,
    content     TEXT,
    actions     TEXT,
    created_at  INTEGER
);

CREATE TABLE IF NOT EXISTS legacy_actions (
    id            TEXT PRIMARY KEY,
    meeting_id    TEXT,
    text          TEXT,
    owner         TEXT,
    due_date      TEXT,
    priority      TEXT,
    status        TEXT,
    source        TEXT,
    created_at    INTEGER,
    completed_at  INTEGER
);

CREATE TABLE IF NOT EXISTS legacy_reports (
    id           TEXT PRIMARY KEY,
    title        TEXT,
    report_type  TEXT,
    meeting_ids  TEXT,
    content      TEXT,
    summary      TEXT,
    created_at   INTEGER
);

CREATE TABLE IF NOT EXISTS legacy_diarization_segments (
    id             TEXT PRIMARY KEY,
    meeting_id     TEXT NOT NULL,
    start_ms       INTEGER NOT NULL,
    end_ms         INTEGER NOT NULL,
    speaker_label  TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS legacy_meetings_diarization_confirmed (
    meeting_id  TEXT PRIMARY KEY,
    confirmed   INTEGER NOT NULL DEFAULT 0
);

-- The notes library.

CREATE TABLE IF NOT EXISTS nl_workspaces (
    id           TEXT PRIMARY KEY,
    name         TEXT NOT NULL,
    description  TEXT,
    colour       TEXT NOT NULL DEFAULT '#705278',
    icon         TEXT DEFAULT 'briefcase',
    created_at   INTEGER NOT NULL,
    is_active    INTEGER NOT NULL DEFAULT 1
);

CREATE TABLE IF NOT EXISTS nl_collaborators (
    id             TEXT PRIMARY KEY,
    workspace_id   TEXT NOT NULL REFERENCES nl_workspaces(id) ON DELETE CASCADE,
    name           TEXT NOT NULL,
    role           TEXT NOT NULL,
    avatar_colour  TEXT NOT NULL DEFAULT '#83658B',
    created_at     INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS nl_nodes (
    id            TEXT PRIMARY KEY,
    workspace_id  TEXT NOT NULL REFERENCES nl_workspaces(id) ON DELETE CASCADE,
    parent_id     TEXT REFERENCES nl_nodes(id) ON DELETE CASCADE,
    name          TEXT NOT NULL,
    level         INTEGER NOT NULL DEFAULT 1,
    description   TEXT,
    colour        TEXT NOT NULL DEFAULT '#705278',
    icon          TEXT DEFAULT 'folder',
    sort_order    INTEGER NOT NULL DEFAULT 0,
    created_at    INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS nl_manual_notes (
    id            TEXT PRIMARY KEY,
    workspace_id  TEXT NOT NULL REFERENCES nl_workspaces(id) ON DELETE CASCADE,
    title         TEXT NOT NULL,
    body          TEXT,
    created_at    INTEGER NOT NULL,
    updated_at    INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS nl_tags (
    id              TEXT PRIMARY KEY,
    node_id         TEXT NOT NULL REFERENCES nl_nodes(id) ON DELETE CASCADE,
    meeting_id      TEXT,
    manual_note_id  TEXT,
    created_at      INTEGER NOT NULL,
    CHECK ((meeting_id IS NOT NULL AND manual_note_id IS NULL) OR (meeting_id IS NULL AND manual_note_id IS NOT NULL))
);

CREATE TABLE IF NOT EXISTS nl_user_roles (
    id            TEXT PRIMARY KEY,
    workspace_id  TEXT NOT NULL REFERENCES nl_workspaces(id) ON DELETE CASCADE,
    role_title    TEXT NOT NULL,
    created_at    INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS nl_onboarding (
    id            INTEGER PRIMARY KEY DEFAULT 1,
    completed     INTEGER NOT NULL DEFAULT 0,
    completed_at  INTEGER
);

CREATE TABLE IF NOT EXISTS nl_card_positions (
    id            TEXT PRIMARY KEY,
    workspace_id  TEXT NOT NULL,
    entity_type   TEXT NOT NULL,
    entity_id     TEXT NOT NULL,
    x             REAL NOT NULL DEFAULT 100,
    y             REAL NOT NULL DEFAULT 100,
    UNIQUE (workspace_id, entity_type, entity_id)
);

CREATE TABLE IF NOT EXISTS nl_links (
    id            TEXT PRIMARY KEY,
    workspace_id  TEXT NOT NULL,
    from_type     TEXT NOT NULL,
    from_id       TEXT NOT NULL,
    to_type       TEXT NOT NULL,
    to_id         TEXT NOT NULL,
    label         TEXT,
    created_at    INTEGER NOT NULL,
    UNIQUE (workspace_id, from_type, from_id, to_type, to_id)
);

CREATE TABLE IF NOT EXISTS nl_tag_definitions (
    id            TEXT PRIMARY KEY,
    workspace_id  TEXT NOT NULL,
    name          TEXT NOT NULL,
    colour        TEXT NOT NULL DEFAULT '#705278',
    created_at    INTEGER NOT NULL,
    UNIQUE (workspace_id, name)
);

CREATE TABLE IF NOT EXISTS nl_card_tags (
    id              TEXT PRIMARY KEY,
    workspace_id    TEXT NOT NULL,
    node_id         TEXT,
    meeting_id      TEXT,
    manual_note_id  TEXT,
    tag_id          TEXT NOT NULL REFERENCES nl_tag_definitions(id) ON DELETE CASCADE,
    created_at      INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS nl_documents (
    id              TEXT PRIMARY KEY,
    workspace_id    TEXT NOT NULL,
    node_id         TEXT,
    meeting_id      TEXT,
    manual_note_id  TEXT,
    title           TEXT NOT NULL DEFAULT '',
    doc_type        TEXT NOT NULL DEFAULT 'note',
    body            TEXT,
    file_path       TEXT,
    file_name       TEXT,
    file_size       INTEGER,
    mime_type       TEXT,
    created_at      INTEGER NOT NULL DEFAULT 0,
    updated_at      INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS nl_tag_content_index (
    tag_id           TEXT NOT NULL,
    content_type     TEXT NOT NULL,
    content_id       TEXT NOT NULL,
    content_snippet  TEXT,
    updated_at       INTEGER NOT NULL,
    PRIMARY KEY (tag_id, content_type, content_id)
);

CREATE TABLE IF NOT EXISTS nl_canvas_positions (
    id            TEXT PRIMARY KEY,
    item_type     TEXT NOT NULL CHECK (item_type IN ('note', 'meeting', 'document')),
    item_id       TEXT NOT NULL,
    x             REAL NOT NULL DEFAULT 280,
    y             REAL NOT NULL DEFAULT 180,
    width         REAL NOT NULL DEFAULT 280,
    height        REAL NOT NULL DEFAULT 180,
    workspace_id  TEXT,
    z_index       INTEGER NOT NULL DEFAULT 1,
    created_at    TEXT NOT NULL,
    UNIQUE (item_type, item_id, workspace_id)
);

CREATE TABLE IF NOT EXISTS nl_element_links (
    id              TEXT PRIMARY KEY,
    element_type    TEXT NOT NULL CHECK (element_type IN ('note', 'meeting', 'document')),
    element_id      TEXT NOT NULL,
    owner_note_id   TEXT NOT NULL,
    linked_note_id  TEXT NOT NULL,
    created_at      TEXT NOT NULL,
    UNIQUE (element_type, element_id, owner_note_id, linked_note_id)
);
