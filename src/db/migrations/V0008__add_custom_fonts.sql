CREATE TABLE IF NOT EXISTS custom_fonts (
    id               TEXT PRIMARY KEY,
    display_name     TEXT NOT NULL,
    family_name      TEXT NOT NULL,
    file_path        TEXT NOT NULL,
    file_size_bytes  INTEGER NOT NULL,
    format           TEXT NOT NULL CHECK (format IN ('woff2', 'woff', 'ttf', 'otf')),
    weight           INTEGER NOT NULL DEFAULT 400,
    style            TEXT NOT NULL DEFAULT 'normal' CHECK (style IN ('normal', 'italic', 'oblique')),
    created_at       TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_custom_fonts_family_name ON custom_fonts (family_name);
