CREATE TABLE IF NOT EXISTS local_model_state (
    model_id          TEXT PRIMARY KEY,
    download_status   TEXT NOT NULL CHECK (download_status IN ('not_downloaded', 'downloading', 'paused', 'downloaded', 'error')),
    bytes_downloaded  INTEGER NOT NULL DEFAULT 0,
    bytes_total       INTEGER NOT NULL,
    sha256_verified   INTEGER NOT NULL DEFAULT 0,
    last_used_at      TEXT,
    error_detail      TEXT,
    downloaded_at     TEXT
);
CREATE INDEX IF NOT EXISTS idx_local_model_state_status ON local_model_state (download_status);
