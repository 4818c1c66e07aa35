-- Imports an older notes-library store kept in the same file. The placeholders let the
-- copy statements compile (and copy nothing) when no older store exists.

CREATE TABLE IF NOT EXISTS nl_workspaces (
    id          TEXT PRIMARY KEY,
    name        TEXT,
    color       TEXT,
    icon        TEXT,
    created_at  TEXT,
    updated_at  TEXT
);
CREATE TABLE IF NOT EXISTS nl_nodes (
    id            TEXT PRIMARY KEY,
    workspace_id  TEXT,
    parent_id     TEXT,
    title         TEXT,
    sort_order    INTEGER,
    created_at    TEXT,
    updated_at    TEXT
);
CREATE TABLE IF NOT EXISTS nl_canvas_positions (
    id            TEXT PRIMARY KEY,
    node_id       TEXT,
    workspace_id  TEXT,
    meeting_id    TEXT,
    x             REAL,
    y             REAL,
    width         REAL,
    height        REAL,
    z_index       INTEGER,
    created_at    TEXT,
    updated_at    TEXT
);
CREATE TABLE IF NOT EXISTS nl_element_links (
    id              TEXT PRIMARY KEY,
    element_id      TEXT,
    owner_note_id   TEXT,
    linked_note_id  TEXT,
    created_at      TEXT
);
CREATE TABLE IF NOT EXISTS nl_documents (
    id            TEXT PRIMARY KEY,
    workspace_id  TEXT,
    title         TEXT,
    file_path     TEXT,
    mime_type     TEXT,
    size_bytes    INTEGER,
    created_at    TEXT,
    updated_at    TEXT
);

-- Orphans of the older store.
DELETE FROM nl_canvas_positions
 WHERE workspace_id IS NOT NULL AND workspace_id NOT IN (SELECT id FROM nl_workspaces);
DELETE FROM nl_canvas_positions
 WHERE node_id IS NOT NULL AND node_id NOT IN (SELECT id FROM nl_nodes);
DELETE FROM nl_element_links
 WHERE element_id NOT IN (SELECT id FROM nl_canvas_positions)
    OR owner_note_id NOT IN (SELECT id FROM nl_nodes)
    OR linked_note_id NOT IN (SELECT id FROM nl_nodes);

-- Orphaned meeting rows.
DELETE FROM transcript_lines WHERE meeting_id NOT IN (SELECT id FROM meetings);
DELETE FROM speakers WHERE meeting_id NOT IN (SELECT id FROM meetings);
DELETE FROM annotations WHERE meeting_id NOT IN (SELECT id FROM meetings);
DELETE FROM summaries WHERE meeting_id NOT IN (SELECT id FROM meetings);
DELETE FROM actions WHERE meeting_id NOT IN (SELECT id FROM meetings);
DELETE FROM chat_messages WHERE meeting_id NOT IN (SELECT id FROM meetings);

INSERT OR IGNORE INTO workspaces (id, name, color, icon, created_at, updated_at)
SELECT id,
       COALESCE(name, 'Untitled Workspace'),
       color,
       icon,
       COALESCE(created_at, datetime('now')),
       COALESCE(updated_at, datetime('now'))
  FROM nl_workspaces
 WHERE id IS NOT NULL;

INSERT OR IGNORE INTO notes (id, workspace_id, parent_id, title, sort_order, created_at, updated_at)
SELECT id,
       workspace_id,
       parent_id,
       COALESCE(title, 'Untitled'),
       COALESCE(sort_order, 0),
       COALESCE(created_at, datetime('now')),
       COALESCE(updated_at, datetime('now'))
  FROM nl_nodes
 WHERE id IS NOT NULL
   AND workspace_id IN (SELECT id FROM workspaces);

-- Meeting cards of the older canvas become meeting elements with a canvas position.
INSERT OR IGNORE INTO elements (id, owner_note_id, element_type, source_id, created_at, updated_at)
SELECT p.id,
       p.node_id,
       'meeting',
       p.meeting_id,
       COALESCE(p.created_at, datetime('now')),
       COALESCE(p.updated_at, datetime('now'))
  FROM nl_canvas_positions p
 WHERE p.meeting_id IN (SELECT id FROM meetings)
   AND p.node_id IN (SELECT id FROM notes);

INSERT OR IGNORE INTO canvas_positions
       (id, element_id, note_id, x, y, width, height, z_index, created_at, updated_at)
SELECT lower(hex(randomblob(16))),
       p.id,
       p.node_id,
       COALESCE(p.x, 0),
       COALESCE(p.y, 0),
       COALESCE(p.width, 320),
       COALESCE(p.height, 200),
       COALESCE(p.z_index, 0),
       COALESCE(p.created_at, datetime('now')),
       COALESCE(p.updated_at, datetime('now'))
  FROM nl_canvas_positions p
 WHERE p.meeting_id IN (SELECT id FROM meetings)
   AND p.node_id IN (SELECT id FROM notes);

INSERT OR IGNORE INTO documents (id, title, file_path, mime_type, size_bytes, created_at, updated_at)
SELECT id,
       COALESCE(title, 'Untitled Document'),
       file_path,
       mime_type,
       size_bytes,
       COALESCE(created_at, datetime('now')),
       COALESCE(updated_at, datetime('now'))
  FROM nl_documents
 WHERE id IS NOT NULL;
