-- Embeddings may belong to memory rows as well as to elements. Rebuilt under a new name and
-- renamed into place, so that the tables referencing embeddings keep pointing at it.
PRAGMA foreign_keys = OFF;

CREATE TABLE embeddings_v18_new (
    id           TEXT PRIMARY KEY,
    element_id   TEXT REFERENCES elements(id) ON DELETE CASCADE,
    parent_kind  TEXT NOT NULL DEFAULT 'element' CHECK (parent_kind IN ('element', 'mem_chunk', 'mem_tag', 'mem_interest', 'mem_cluster')),
    parent_id    TEXT NOT NULL DEFAULT '',
    model        TEXT NOT NULL,
    vector_json  TEXT NOT NULL,
    created_at   TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (element_id, model)
);

INSERT OR IGNORE INTO embeddings_v18_new (id, element_id, parent_kind, parent_id, model, vector_json, created_at)
SELECT id, element_id, 'element', COALESCE(element_id, ''), model, vector_json, created_at
  FROM embeddings;

DROP TABLE embeddings;
ALTER TABLE embeddings_v18_new RENAME TO embeddings;

CREATE INDEX IF NOT EXISTS idx_embeddings_element_id ON embeddings (element_id);
CREATE INDEX IF NOT EXISTS idx_embeddings_parent ON embeddings (parent_kind, parent_id);

PRAGMA foreign_keys = ON;
