-- One row per request to be told when an integration arrives (Unix seconds).
CREATE TABLE IF NOT EXISTS integration_notify (
    integration_id  TEXT NOT NULL,
    created_at      INTEGER NOT NULL DEFAULT (unixepoch()),
    PRIMARY KEY (integration_id, created_at)
);
CREATE INDEX IF NOT EXISTS idx_integration_notify_id ON integration_notify (integration_id);
