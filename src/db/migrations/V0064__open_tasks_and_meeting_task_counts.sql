-- The task board opens on the tasks that are not done. A year of finished tasks must not slow that:
-- the open tasks have an index of their own, in the board's order.
CREATE INDEX IF NOT EXISTS idx_actions_open ON actions (status, sort_order, created_at)
    WHERE deleted_at IS NULL AND status != 'done';

-- The board's meeting filter lists each meeting with its number of live top-level tasks, finished
-- ones included. The database keeps that count as tasks are written by any road (the board, a
-- meeting's action items, a sync), instead of the board counting every task at each open.
CREATE TABLE IF NOT EXISTS task_meeting_counts (
    meeting_id  TEXT PRIMARY KEY,
    task_count  INTEGER NOT NULL
) WITHOUT ROWID;

INSERT OR REPLACE INTO task_meeting_counts (meeting_id, task_count)
    SELECT meeting_id, COUNT(*) FROM actions
    WHERE meeting_id IS NOT NULL AND deleted_at IS NULL AND parent_action_id IS NULL GROUP BY meeting_id;

CREATE TRIGGER IF NOT EXISTS actions_meeting_count_insert AFTER INSERT ON actions
WHEN NEW.meeting_id IS NOT NULL AND NEW.deleted_at IS NULL AND NEW.parent_action_id IS NULL BEGIN
    INSERT INTO task_meeting_counts (meeting_id, task_count) VALUES (NEW.meeting_id, 1)
        ON CONFLICT (meeting_id) DO UPDATE SET task_count = task_count + 1;
END;

CREATE TRIGGER IF NOT EXISTS actions_meeting_count_delete AFTER DELETE ON actions
WHEN OLD.meeting_id IS NOT NULL AND OLD.deleted_at IS NULL AND OLD.parent_action_id IS NULL BEGIN
    UPDATE task_meeting_counts SET task_count = task_count - 1 WHERE meeting_id = OLD.meeting_id;
    DELETE FROM task_meeting_counts WHERE meeting_id = OLD.meeting_id AND task_count <= 0;
END;

CREATE TRIGGER IF NOT EXISTS actions_meeting_count_update
AFTER UPDATE OF meeting_id, parent_action_id, deleted_at ON actions BEGIN
    UPDATE task_meeting_counts SET task_count = task_count - 1
        WHERE meeting_id = OLD.meeting_id AND OLD.deleted_at IS NULL AND OLD.parent_action_id IS NULL;
    DELETE FROM task_meeting_counts WHERE meeting_id = OLD.meeting_id AND task_count <= 0;
    INSERT INTO task_meeting_counts (meeting_id, task_count)
        SELECT NEW.meeting_id, 1 WHERE NEW.meeting_id IS NOT NULL AND NEW.deleted_at IS NULL AND NEW.parent_action_id IS NULL
        ON CONFLICT (meeting_id) DO UPDATE SET task_count = task_count + 1;
END;
