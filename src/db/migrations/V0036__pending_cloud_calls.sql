CREATE TABLE IF NOT EXISTS pending_cloud_calls (
    id                        INTEGER PRIMARY KEY AUTOINCREMENT,
    queued_at                 TEXT NOT NULL,
    task_id                   TEXT,
    provider_id               TEXT NOT NULL,
    model_id                  TEXT NOT NULL,
    request_json              TEXT NOT NULL,
    user_confirmed_over_warn  INTEGER NOT NULL DEFAULT 0,
    last_error                TEXT,
    retry_count               INTEGER NOT NULL DEFAULT 0,
    last_attempted_at         TEXT
);
CREATE INDEX IF NOT EXISTS idx_pending_cloud_calls_queued ON pending_cloud_calls (queued_at);
