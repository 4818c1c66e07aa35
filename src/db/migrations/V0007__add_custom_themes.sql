CREATE TABLE IF NOT EXISTS custom_themes (
    id               TEXT PRIMARY KEY,
    name             TEXT NOT NULL,
    mode             TEXT NOT NULL CHECK (mode IN ('dark', 'light')),
    colors_json      TEXT NOT NULL,
    typography_json  TEXT NOT NULL,
    created_at       TEXT NOT NULL,
    updated_at       TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_custom_themes_name ON custom_themes (name);

-- Stored as bare text, not as a JSON string.
INSERT OR IGNORE INTO app_settings (key, value) VALUES ('active_theme_id', 'quorlen-dark');
