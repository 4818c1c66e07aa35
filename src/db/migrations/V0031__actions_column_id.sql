-- Id of a user-defined board column (kept in the board's JSON; no foreign key).
ALTER TABLE actions ADD COLUMN column_id TEXT;
CREATE INDEX IF NOT EXISTS idx_actions_column_id ON actions (column_id) WHERE deleted_at IS NULL;
