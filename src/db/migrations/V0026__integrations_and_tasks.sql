-- Action items become tasks (board, sub-tasks, rich bodies, soft delete); integrations and task
-- boards arrive; elements gain the task_board kind. Every rebuild creates the new table under a
-- temporary name, drops the old one and renames the new one into place, so references held by
-- other tables keep naming the rebuilt table.
PRAGMA foreign_keys = OFF;

CREATE TABLE actions_v26_new (
    id                TEXT PRIMARY KEY,
    meeting_id        TEXT REFERENCES meetings(id) ON DELETE CASCADE,
    parent_action_id  TEXT REFERENCES actions(id) ON DELETE CASCADE,
    title             TEXT NOT NULL,
    description       TEXT,
    body_json         TEXT,
    body_text         TEXT,
    assignee          TEXT,
    due_date          TEXT,
    priority          TEXT NOT NULL DEFAULT 'medium' CHECK (priority IN ('low', 'medium', 'high')),
    status            TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'in_progress', 'done', 'cancelled')),
    sort_order        INTEGER NOT NULL DEFAULT 0,
    created_by        TEXT,
    created_at        TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at        TEXT NOT NULL DEFAULT (datetime('now')),
    deleted_at        TEXT
);

INSERT INTO actions_v26_new
       (id, meeting_id, parent_action_id, title, description, body_json, body_text, assignee, due_date,
        priority, status, sort_order, created_by, created_at, updated_at, deleted_at)
SELECT id,
       meeting_id,
       NULL,
       substr(body, 1, 80),
       body,
       NULL,
       body,
       assignee,
       due_date,
       'medium',
       CASE status WHEN 'done' THEN 'done' WHEN 'dismissed' THEN 'cancelled' ELSE 'pending' END,
       0,
       'llm',
       created_at,
       updated_at,
       NULL
  FROM actions;

DROP TABLE actions;
ALTER TABLE actions_v26_new RENAME TO actions;

CREATE INDEX IF NOT EXISTS idx_actions_meeting_id ON actions (meeting_id) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_actions_status ON actions (status) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_actions_parent ON actions (parent_action_id);
CREATE INDEX IF NOT EXISTS idx_actions_assignee ON actions (assignee) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_actions_due ON actions (due_date) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_actions_sort ON actions (status, sort_order);

CREATE TABLE IF NOT EXISTS integrations (
    id           TEXT PRIMARY KEY,
    enabled      INTEGER NOT NULL DEFAULT 0,
    config_json  TEXT,
    version      TEXT,
    enabled_at   TEXT,
    disabled_at  TEXT,
    created_at   TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at   TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_integrations_enabled ON integrations (enabled) WHERE enabled = 1;

CREATE TABLE IF NOT EXISTS task_boards (
    id                 TEXT PRIMARY KEY,
    name               TEXT NOT NULL,
    workspace_id       TEXT REFERENCES workspaces(id) ON DELETE CASCADE,
    filter_json        TEXT,
    column_order_json  TEXT,
    is_default         INTEGER NOT NULL DEFAULT 0,
    is_system          INTEGER NOT NULL DEFAULT 0,
    sort_order         INTEGER NOT NULL DEFAULT 0,
    created_at         TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at         TEXT NOT NULL DEFAULT (datetime('now')),
    deleted_at         TEXT
);
CREATE INDEX IF NOT EXISTS idx_task_boards_workspace ON task_boards (workspace_id) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_task_boards_active ON task_boards (sort_order) WHERE deleted_at IS NULL;

CREATE TABLE IF NOT EXISTS task_activity (
    id             TEXT PRIMARY KEY,
    action_id      TEXT NOT NULL REFERENCES actions(id) ON DELETE CASCADE,
    activity_type  TEXT NOT NULL CHECK (activity_type IN ('created', 'status_changed', 'assignee_changed', 'due_changed', 'priority_changed', 'title_changed', 'description_changed', 'tag_added', 'tag_removed', 'subtask_added', 'subtask_removed', 'reaction_added', 'reaction_removed')),
    actor          TEXT,
    from_value     TEXT,
    to_value       TEXT,
    created_at     TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_task_activity_action ON task_activity (action_id, created_at DESC);

CREATE TABLE IF NOT EXISTS task_reactions (
    id          TEXT PRIMARY KEY,
    action_id   TEXT NOT NULL REFERENCES actions(id) ON DELETE CASCADE,
    reaction    TEXT NOT NULL CHECK (reaction IN ('ack', 'looking', 'blocked', 'important')),
    actor       TEXT,
    created_at  TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (action_id, reaction, actor)
);
CREATE INDEX IF NOT EXISTS idx_task_reactions_action ON task_reactions (action_id);

INSERT OR IGNORE INTO task_boards (id, name, is_default, is_system, sort_order)
VALUES ('board_all', 'All Tasks', 1, 1, 0),
       ('board_by_meeting', 'By Meeting', 0, 1, 1);

CREATE TABLE elements_v26_new (
    id                   TEXT PRIMARY KEY,
    owner_note_id        TEXT NOT NULL REFERENCES notes(id) ON DELETE CASCADE,
    element_type         TEXT NOT NULL CHECK (element_type IN ('meeting', 'note_card', 'document', 'task_board')),
    source_id            TEXT NOT NULL,
    created_at           TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at           TEXT NOT NULL DEFAULT (datetime('now')),
    deleted_at           TEXT,
    exclude_from_memory  INTEGER NOT NULL DEFAULT 0
);

INSERT INTO elements_v26_new
       (id, owner_note_id, element_type, source_id, created_at, updated_at, deleted_at, exclude_from_memory)
SELECT id, owner_note_id, element_type, source_id, created_at, updated_at, deleted_at, exclude_from_memory
  FROM elements;

DROP TABLE elements;
ALTER TABLE elements_v26_new RENAME TO elements;

CREATE INDEX IF NOT EXISTS idx_elements_owner_note_id ON elements (owner_note_id);
CREATE INDEX IF NOT EXISTS idx_elements_source ON elements (element_type, source_id);
CREATE INDEX IF NOT EXISTS idx_elements_active ON elements (owner_note_id) WHERE deleted_at IS NULL;

PRAGMA foreign_keys = ON;
