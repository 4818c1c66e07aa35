CREATE TABLE IF NOT EXISTS canvas_layouts (
    id            TEXT PRIMARY KEY,
    name          TEXT NOT NULL,
    description   TEXT,
    kind          TEXT NOT NULL CHECK (kind IN ('preset', 'user')),
    scope         TEXT NOT NULL CHECK (scope IN ('canvas', 'note', 'both')),
    spec_json     TEXT NOT NULL,
    thumbnail     TEXT,
    workspace_id  TEXT REFERENCES workspaces(id) ON DELETE CASCADE,
    pinned        INTEGER NOT NULL DEFAULT 0,
    last_used_at  TEXT,
    created_at    TEXT NOT NULL,
    updated_at    TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_canvas_layouts_kind ON canvas_layouts (kind);
CREATE INDEX IF NOT EXISTS idx_canvas_layouts_scope ON canvas_layouts (scope);
CREATE INDEX IF NOT EXISTS idx_canvas_layouts_last_used ON canvas_layouts (last_used_at DESC);
