-- The task board's assignee filter lists each live assignee once, in the order the list shows
-- them (case folded, then exact): the index lets the list step from one name to the next
-- instead of reading every task.
CREATE INDEX IF NOT EXISTS idx_actions_live_assignees ON actions (assignee COLLATE NOCASE, assignee)
    WHERE deleted_at IS NULL AND assignee IS NOT NULL AND TRIM(assignee) != '';
