-- The meeting-store action item an action was copied from, so the copying finds it again
-- whatever the user later writes into the task. Existing copies were made by matching the
-- text: the earliest copy of each store item's text is linked to it.
ALTER TABLE actions ADD COLUMN source_action_id TEXT;
CREATE UNIQUE INDEX IF NOT EXISTS idx_actions_source_action_id ON actions (source_action_id)
    WHERE source_action_id IS NOT NULL;

-- The link is local: paired devices are not told of it.
UPDATE sync_ctx SET suppress = 1 WHERE id = 1;
UPDATE actions
SET source_action_id = (SELECT la.id FROM legacy_actions la
                        WHERE la.meeting_id = actions.meeting_id AND la.text = actions.description
                        ORDER BY la.created_at ASC, la.id ASC LIMIT 1)
WHERE meeting_id IS NOT NULL AND parent_action_id IS NULL AND description IS NOT NULL
  AND id = (SELECT a2.id FROM actions a2
            WHERE a2.meeting_id = actions.meeting_id AND a2.description = actions.description
              AND a2.parent_action_id IS NULL
            ORDER BY a2.created_at ASC, a2.id ASC LIMIT 1);
UPDATE sync_ctx SET suppress = 0 WHERE id = 1;
