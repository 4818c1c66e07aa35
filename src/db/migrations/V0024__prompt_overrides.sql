CREATE TABLE IF NOT EXISTS mem_prompt_overrides (
    prompt_id   TEXT PRIMARY KEY,
    template    TEXT NOT NULL,
    version     INTEGER NOT NULL DEFAULT 1,
    updated_at  TEXT NOT NULL DEFAULT (datetime('now')),
    is_active   INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS idx_mem_prompt_overrides_is_active ON mem_prompt_overrides (is_active);
