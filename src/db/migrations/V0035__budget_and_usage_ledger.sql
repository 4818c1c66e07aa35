CREATE TABLE IF NOT EXISTS budget_settings (
    id                      TEXT PRIMARY KEY DEFAULT 'default' CHECK (id = 'default'),
    monthly_cap_usd         REAL NOT NULL DEFAULT 0.0,
    warn_threshold_percent  REAL NOT NULL DEFAULT 80.0,
    enforced                INTEGER NOT NULL DEFAULT 1,
    updated_at              TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS cloud_usage_ledger (
    id                  INTEGER PRIMARY KEY AUTOINCREMENT,
    occurred_at         TEXT NOT NULL,
    provider_id         TEXT NOT NULL,
    model_id            TEXT NOT NULL,
    task_id             TEXT,
    input_tokens        INTEGER NOT NULL,
    output_tokens       INTEGER NOT NULL,
    cache_read_tokens   INTEGER NOT NULL DEFAULT 0,
    cache_write_tokens  INTEGER NOT NULL DEFAULT 0,
    estimated_cost_usd  REAL NOT NULL,
    duration_ms         INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_cloud_usage_ledger_occurred_at ON cloud_usage_ledger (occurred_at);
