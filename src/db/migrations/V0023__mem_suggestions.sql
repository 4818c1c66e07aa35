CREATE TABLE IF NOT EXISTS mem_suggestions (
    id           TEXT PRIMARY KEY,
    kind         TEXT NOT NULL CHECK (kind IN ('add_interest', 'add_cluster', 'add_tag', 'rename_tag', 'deprecate_tag', 'rename_cluster', 'deprecate_cluster')),
    data_json    TEXT NOT NULL,
    rationale    TEXT NOT NULL,
    status       TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'approved', 'rejected', 'expired')),
    proposed_at  TEXT NOT NULL DEFAULT (datetime('now')),
    reviewed_at  TEXT
);
CREATE INDEX IF NOT EXISTS idx_mem_suggestions_status ON mem_suggestions (status);
CREATE INDEX IF NOT EXISTS idx_mem_suggestions_kind_status ON mem_suggestions (kind, status);
