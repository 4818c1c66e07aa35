-- A strength of 0 marks a tag the user rejected for the chunk; the row stays.
PRAGMA foreign_keys = OFF;

CREATE TABLE mem_chunk_tags_v22_new (
    chunk_id    TEXT NOT NULL REFERENCES mem_content_chunks(id) ON DELETE CASCADE,
    tag_id      TEXT NOT NULL REFERENCES mem_tags(id) ON DELETE CASCADE,
    strength    REAL NOT NULL CHECK (strength >= 0.0 AND strength <= 1.0),
    source      TEXT NOT NULL CHECK (source IN ('ai_auto', 'ai_suggested_accepted', 'user_manual', 'user_corrected')),
    rationale   TEXT,
    created_at  TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at  TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (chunk_id, tag_id)
);

INSERT INTO mem_chunk_tags_v22_new (chunk_id, tag_id, strength, source, rationale, created_at, updated_at)
SELECT chunk_id, tag_id, strength, source, rationale, created_at, updated_at
  FROM mem_chunk_tags;

DROP TABLE mem_chunk_tags;
ALTER TABLE mem_chunk_tags_v22_new RENAME TO mem_chunk_tags;

CREATE INDEX IF NOT EXISTS idx_mem_chunk_tags_tag_id ON mem_chunk_tags (tag_id);
CREATE INDEX IF NOT EXISTS idx_mem_chunk_tags_active ON mem_chunk_tags (tag_id) WHERE strength > 0;

PRAGMA foreign_keys = ON;
