-- Vectors become BLOBs of little-endian 32-bit floats. Stored JSON vectors are not converted:
-- they are discarded and computed again.
PRAGMA foreign_keys = OFF;

CREATE TABLE embeddings_v20_new (
    id           TEXT PRIMARY KEY,
    element_id   TEXT REFERENCES elements(id) ON DELETE CASCADE,
    parent_kind  TEXT NOT NULL DEFAULT 'element' CHECK (parent_kind IN ('element', 'mem_chunk', 'mem_tag', 'mem_interest', 'mem_cluster')),
    parent_id    TEXT NOT NULL DEFAULT '',
    model        TEXT NOT NULL,
    vector       BLOB NOT NULL,
    dim          INTEGER NOT NULL DEFAULT 384,
    created_at   TEXT NOT NULL DEFAULT (datetime('now'))
);

DROP TABLE embeddings;
ALTER TABLE embeddings_v20_new RENAME TO embeddings;

CREATE INDEX IF NOT EXISTS idx_embeddings_element_id ON embeddings (element_id);
CREATE INDEX IF NOT EXISTS idx_embeddings_parent ON embeddings (parent_kind, parent_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_embeddings_parent_model ON embeddings (parent_kind, parent_id, model);

PRAGMA foreign_keys = ON;
