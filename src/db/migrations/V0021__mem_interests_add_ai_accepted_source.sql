-- source also accepts ai_proposed_accepted.
PRAGMA foreign_keys = OFF;

CREATE TABLE mem_interests_v21_new (
    id            TEXT PRIMARY KEY,
    name          TEXT NOT NULL UNIQUE,
    display_name  TEXT NOT NULL,
    description   TEXT NOT NULL DEFAULT '',
    weight        REAL NOT NULL DEFAULT 1.0 CHECK (weight >= 0.0 AND weight <= 1.0),
    source        TEXT NOT NULL CHECK (source IN ('user_declared', 'ai_proposed', 'ai_proposed_accepted')),
    is_active     INTEGER NOT NULL DEFAULT 1,
    embedding_id  TEXT REFERENCES embeddings(id) ON DELETE SET NULL,
    created_at    TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at    TEXT NOT NULL DEFAULT (datetime('now'))
);

INSERT INTO mem_interests_v21_new
       (id, name, display_name, description, weight, source, is_active, embedding_id, created_at, updated_at)
SELECT id, name, display_name, description, weight, source, is_active, embedding_id, created_at, updated_at
  FROM mem_interests;

DROP TABLE mem_interests;
ALTER TABLE mem_interests_v21_new RENAME TO mem_interests;

CREATE INDEX IF NOT EXISTS idx_mem_interests_active ON mem_interests (name) WHERE is_active = 1;

PRAGMA foreign_keys = ON;
