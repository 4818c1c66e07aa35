-- Change log of the device sync: a control row, this device's identity, the paired devices and
-- the append-only log that triggers on the four synced tables fill, whoever writes them.

CREATE TABLE IF NOT EXISTS sync_ctx (
    id             INTEGER PRIMARY KEY CHECK (id = 1),
    origin_device  TEXT NOT NULL DEFAULT 'self',
    suppress       INTEGER NOT NULL DEFAULT 0
);
INSERT OR IGNORE INTO sync_ctx (id, origin_device, suppress) VALUES (1, 'self', 0);

CREATE TABLE IF NOT EXISTS sync_self (
    id            INTEGER PRIMARY KEY CHECK (id = 1),
    device_id     TEXT NOT NULL,
    display_name  TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS sync_devices (
    device_id      TEXT PRIMARY KEY,
    display_name   TEXT NOT NULL,
    token          TEXT NOT NULL,
    last_pull_seq  INTEGER NOT NULL DEFAULT 0,
    paired_at      TEXT NOT NULL DEFAULT (datetime('now')),
    last_seen_at   TEXT
);

CREATE TABLE IF NOT EXISTS sync_oplog (
    seq            INTEGER PRIMARY KEY AUTOINCREMENT,
    entity_type    TEXT NOT NULL,
    entity_id      TEXT NOT NULL,
    op             TEXT NOT NULL CHECK (op IN ('upsert', 'delete')),
    updated_at     TEXT NOT NULL,
    origin_device  TEXT NOT NULL,
    payload_json   TEXT,
    created_at     TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_oplog_seq ON sync_oplog (seq);
CREATE INDEX IF NOT EXISTS idx_oplog_entity ON sync_oplog (entity_type, entity_id);

CREATE TRIGGER IF NOT EXISTS trg_oplog_actions_ins
AFTER INSERT ON actions
WHEN (SELECT suppress FROM sync_ctx WHERE id = 1) = 0
BEGIN
    INSERT INTO sync_oplog (entity_type, entity_id, op, updated_at, origin_device, payload_json)
    VALUES ('action',
            NEW.id,
            CASE WHEN NEW.deleted_at IS NOT NULL THEN 'delete' ELSE 'upsert' END,
            COALESCE(NEW.updated_at, datetime('now')),
            (SELECT origin_device FROM sync_ctx WHERE id = 1),
            json_object(
                    'id', NEW.id,
                    'meeting_id', NEW.meeting_id,
                    'parent_action_id', NEW.parent_action_id,
                    'title', NEW.title,
                    'description', NEW.description,
                    'body_json', NEW.body_json,
                    'body_text', NEW.body_text,
                    'assignee', NEW.assignee,
                    'due_date', NEW.due_date,
                    'priority', NEW.priority,
                    'status', NEW.status,
                    'sort_order', NEW.sort_order,
                    'created_by', NEW.created_by,
                    'column_id', NEW.column_id,
                    'tags_json', NEW.tags_json,
                    'created_at', NEW.created_at,
                    'updated_at', NEW.updated_at,
                    'deleted_at', NEW.deleted_at));
END;

CREATE TRIGGER IF NOT EXISTS trg_oplog_actions_upd
AFTER UPDATE ON actions
WHEN (SELECT suppress FROM sync_ctx WHERE id = 1) = 0
BEGIN
    INSERT INTO sync_oplog (entity_type, entity_id, op, updated_at, origin_device, payload_json)
    VALUES ('action',
            NEW.id,
            CASE WHEN NEW.deleted_at IS NOT NULL THEN 'delete' ELSE 'upsert' END,
            COALESCE(NEW.updated_at, datetime('now')),
            (SELECT origin_device FROM sync_ctx WHERE id = 1),
            json_object(
                    'id', NEW.id,
                    'meeting_id', NEW.meeting_id,
                    'parent_action_id', NEW.parent_action_id,
                    'title', NEW.title,
                    'description', NEW.description,
                    'body_json', NEW.body_json,
                    'body_text', NEW.body_text,
                    'assignee', NEW.assignee,
                    'due_date', NEW.due_date,
                    'priority', NEW.priority,
                    'status', NEW.status,
                    'sort_order', NEW.sort_order,
                    'created_by', NEW.created_by,
                    'column_id', NEW.column_id,
                    'tags_json', NEW.tags_json,
                    'created_at', NEW.created_at,
                    'updated_at', NEW.updated_at,
                    'deleted_at', NEW.deleted_at));
END;

CREATE TRIGGER IF NOT EXISTS trg_oplog_note_cards_ins
AFTER INSERT ON note_cards
WHEN (SELECT suppress FROM sync_ctx WHERE id = 1) = 0
BEGIN
    INSERT INTO sync_oplog (entity_type, entity_id, op, updated_at, origin_device, payload_json)
    VALUES ('note_card',
            NEW.id,
            CASE WHEN NEW.deleted_at IS NOT NULL THEN 'delete' ELSE 'upsert' END,
            COALESCE(NEW.updated_at, datetime('now')),
            (SELECT origin_device FROM sync_ctx WHERE id = 1),
            json_object(
                    'id', NEW.id,
                    'title', NEW.title,
                    'body_json', NEW.body_json,
                    'body_text', NEW.body_text,
                    'conversation_id', NEW.conversation_id,
                    'created_at', NEW.created_at,
                    'updated_at', NEW.updated_at,
                    'deleted_at', NEW.deleted_at));
END;

CREATE TRIGGER IF NOT EXISTS trg_oplog_note_cards_upd
AFTER UPDATE ON note_cards
WHEN (SELECT suppress FROM sync_ctx WHERE id = 1) = 0
BEGIN
    INSERT INTO sync_oplog (entity_type, entity_id, op, updated_at, origin_device, payload_json)
    VALUES ('note_card',
            NEW.id,
            CASE WHEN NEW.deleted_at IS NOT NULL THEN 'delete' ELSE 'upsert' END,
            COALESCE(NEW.updated_at, datetime('now')),
            (SELECT origin_device FROM sync_ctx WHERE id = 1),
            json_object(
                    'id', NEW.id,
                    'title', NEW.title,
                    'body_json', NEW.body_json,
                    'body_text', NEW.body_text,
                    'conversation_id', NEW.conversation_id,
                    'created_at', NEW.created_at,
                    'updated_at', NEW.updated_at,
                    'deleted_at', NEW.deleted_at));
END;

CREATE TRIGGER IF NOT EXISTS trg_oplog_meetings_ins
AFTER INSERT ON meetings
WHEN (SELECT suppress FROM sync_ctx WHERE id = 1) = 0
BEGIN
    INSERT INTO sync_oplog (entity_type, entity_id, op, updated_at, origin_device, payload_json)
    VALUES ('meeting',
            NEW.id,
            CASE WHEN NEW.deleted_at IS NOT NULL THEN 'delete' ELSE 'upsert' END,
            COALESCE(NEW.updated_at, datetime('now')),
            (SELECT origin_device FROM sync_ctx WHERE id = 1),
            json_object(
                    'id', NEW.id,
                    'title', NEW.title,
                    'started_at', NEW.started_at,
                    'ended_at', NEW.ended_at,
                    'duration_ms', NEW.duration_ms,
                    'audio_path', NEW.audio_path,
                    'status', NEW.status,
                    'created_at', NEW.created_at,
                    'updated_at', NEW.updated_at,
                    'deleted_at', NEW.deleted_at));
END;

CREATE TRIGGER IF NOT EXISTS trg_oplog_meetings_upd
AFTER UPDATE ON meetings
WHEN (SELECT suppress FROM sync_ctx WHERE id = 1) = 0
BEGIN
    INSERT INTO sync_oplog (entity_type, entity_id, op, updated_at, origin_device, payload_json)
    VALUES ('meeting',
            NEW.id,
            CASE WHEN NEW.deleted_at IS NOT NULL THEN 'delete' ELSE 'upsert' END,
            COALESCE(NEW.updated_at, datetime('now')),
            (SELECT origin_device FROM sync_ctx WHERE id = 1),
            json_object(
                    'id', NEW.id,
                    'title', NEW.title,
                    'started_at', NEW.started_at,
                    'ended_at', NEW.ended_at,
                    'duration_ms', NEW.duration_ms,
                    'audio_path', NEW.audio_path,
                    'status', NEW.status,
                    'created_at', NEW.created_at,
                    'updated_at', NEW.updated_at,
                    'deleted_at', NEW.deleted_at));
END;

CREATE TRIGGER IF NOT EXISTS trg_oplog_tlines_ins
AFTER INSERT ON transcript_lines
WHEN (SELECT suppress FROM sync_ctx WHERE id = 1) = 0
BEGIN
    INSERT INTO sync_oplog (entity_type, entity_id, op, updated_at, origin_device, payload_json)
    VALUES ('transcript_line',
            NEW.id,
            'upsert',
            NEW.created_at,
            (SELECT origin_device FROM sync_ctx WHERE id = 1),
            json_object(
                    'id', NEW.id,
                    'meeting_id', NEW.meeting_id,
                    'speaker_id', NEW.speaker_id,
                    'text', NEW.text,
                    'start_ms', NEW.start_ms,
                    'end_ms', NEW.end_ms,
                    'confidence', NEW.confidence,
                    'created_at', NEW.created_at));
END;

CREATE TRIGGER IF NOT EXISTS trg_oplog_tlines_upd
AFTER UPDATE ON transcript_lines
WHEN (SELECT suppress FROM sync_ctx WHERE id = 1) = 0
BEGIN
    INSERT INTO sync_oplog (entity_type, entity_id, op, updated_at, origin_device, payload_json)
    VALUES ('transcript_line',
            NEW.id,
            'upsert',
            NEW.created_at,
            (SELECT origin_device FROM sync_ctx WHERE id = 1),
            json_object(
                    'id', NEW.id,
                    'meeting_id', NEW.meeting_id,
                    'speaker_id', NEW.speaker_id,
                    'text', NEW.text,
                    'start_ms', NEW.start_ms,
                    'end_ms', NEW.end_ms,
                    'confidence', NEW.confidence,
                    'created_at', NEW.created_at));
END;
