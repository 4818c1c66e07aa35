CREATE TABLE IF NOT EXISTS user_theme_presets (
    id            TEXT PRIMARY KEY,
    name          TEXT NOT NULL,
    tokens_json   TEXT NOT NULL,
    created_at    TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    last_used_at  TIMESTAMP,
    is_deleted    BOOLEAN NOT NULL DEFAULT FALSE
);
CREATE INDEX IF NOT EXISTS idx_user_theme_presets_deleted ON user_theme_presets (is_deleted);
