-- Long-term memory: profile, vocabulary (interests, tags, clusters), content chunks and the tagging queue.
PRAGMA foreign_keys = OFF;

CREATE TABLE IF NOT EXISTS mem_user_profile (
    id                   INTEGER PRIMARY KEY DEFAULT 1 CHECK (id = 1),
    identity_descriptor  TEXT NOT NULL DEFAULT '',
    primary_domains      TEXT NOT NULL DEFAULT '[]',
    working_style_hints  TEXT,
    stability            REAL NOT NULL DEFAULT 0.5 CHECK (stability >= 0.0 AND stability <= 1.0),
    setup_mode           TEXT NOT NULL DEFAULT 'pending' CHECK (setup_mode IN ('pending', 'assisted', 'manual', 'done')),
    created_at           TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at           TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS mem_interests (
    id            TEXT PRIMARY KEY,
    name          TEXT NOT NULL UNIQUE,
    display_name  TEXT NOT NULL,
    description   TEXT NOT NULL DEFAULT '',
    weight        REAL NOT NULL DEFAULT 1.0 CHECK (weight >= 0.0 AND weight <= 1.0),
    source        TEXT NOT NULL CHECK (source IN ('user_declared', 'ai_proposed')),
    is_active     INTEGER NOT NULL DEFAULT 1,
    embedding_id  TEXT REFERENCES embeddings(id) ON DELETE SET NULL,
    created_at    TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at    TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_mem_interests_active ON mem_interests (name) WHERE is_active = 1;

CREATE TABLE IF NOT EXISTS mem_clusters (
    id            TEXT PRIMARY KEY,
    name          TEXT NOT NULL UNIQUE,
    display_name  TEXT NOT NULL,
    description   TEXT NOT NULL,
    weight        REAL NOT NULL DEFAULT 1.0,
    source        TEXT NOT NULL CHECK (source IN ('user_declared', 'ai_proposed', 'ai_generated')),
    is_active     INTEGER NOT NULL DEFAULT 1,
    embedding_id  TEXT REFERENCES embeddings(id) ON DELETE SET NULL,
    created_at    TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at    TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_mem_clusters_active ON mem_clusters (name) WHERE is_active = 1;

CREATE TABLE IF NOT EXISTS mem_tags (
    id            TEXT PRIMARY KEY,
    interest_id   TEXT NOT NULL REFERENCES mem_interests(id) ON DELETE CASCADE,
    name          TEXT NOT NULL UNIQUE,
    display_name  TEXT NOT NULL,
    description   TEXT,
    weight        REAL NOT NULL DEFAULT 1.0,
    use_count     INTEGER NOT NULL DEFAULT 0,
    source        TEXT NOT NULL CHECK (source IN ('user_declared', 'ai_proposed')),
    is_active     INTEGER NOT NULL DEFAULT 1,
    embedding_id  TEXT REFERENCES embeddings(id) ON DELETE SET NULL,
    created_at    TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at    TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_mem_tags_interest_id ON mem_tags (interest_id);
CREATE INDEX IF NOT EXISTS idx_mem_tags_active ON mem_tags (name) WHERE is_active = 1;

CREATE TABLE IF NOT EXISTS mem_tag_clusters (
    tag_id      TEXT NOT NULL REFERENCES mem_tags(id) ON DELETE CASCADE,
    cluster_id  TEXT NOT NULL REFERENCES mem_clusters(id) ON DELETE CASCADE,
    weight      REAL NOT NULL DEFAULT 1.0 CHECK (weight >= 0.0 AND weight <= 1.0),
    source      TEXT NOT NULL CHECK (source IN ('user_manual', 'ai_auto')),
    created_at  TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (tag_id, cluster_id)
);
CREATE INDEX IF NOT EXISTS idx_mem_tag_clusters_cluster_id ON mem_tag_clusters (cluster_id);

CREATE TABLE IF NOT EXISTS mem_content_chunks (
    id            TEXT PRIMARY KEY,
    element_id    TEXT NOT NULL REFERENCES elements(id) ON DELETE CASCADE,
    seq_index     INTEGER NOT NULL,
    text_content  TEXT NOT NULL,
    char_start    INTEGER NOT NULL,
    char_end      INTEGER NOT NULL,
    token_count   INTEGER NOT NULL DEFAULT 0,
    content_hash  TEXT NOT NULL,
    source_kind   TEXT NOT NULL DEFAULT 'unknown',
    created_at    TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (element_id, seq_index)
);
CREATE INDEX IF NOT EXISTS idx_mem_content_chunks_element_id ON mem_content_chunks (element_id);

CREATE TABLE IF NOT EXISTS mem_chunk_tags (
    chunk_id    TEXT NOT NULL REFERENCES mem_content_chunks(id) ON DELETE CASCADE,
    tag_id      TEXT NOT NULL REFERENCES mem_tags(id) ON DELETE CASCADE,
    strength    REAL NOT NULL CHECK (strength >= 0.3 AND strength <= 1.0),
    source      TEXT NOT NULL CHECK (source IN ('ai_auto', 'ai_suggested_accepted', 'user_manual', 'user_corrected')),
    rationale   TEXT,
    created_at  TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at  TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (chunk_id, tag_id)
);
CREATE INDEX IF NOT EXISTS idx_mem_chunk_tags_tag_id ON mem_chunk_tags (tag_id);
CREATE INDEX IF NOT EXISTS idx_mem_chunk_tags_strength ON mem_chunk_tags (strength);

CREATE TABLE IF NOT EXISTS mem_tagging_jobs (
    id          TEXT PRIMARY KEY,
    element_id  TEXT NOT NULL REFERENCES elements(id) ON DELETE CASCADE,
    status      TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'running', 'done', 'error', 'skipped')),
    job_type    TEXT NOT NULL DEFAULT 'ingest' CHECK (job_type IN ('ingest', 'retag', 'adaptive')),
    error_msg   TEXT,
    created_at  TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at  TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_mem_tagging_jobs_pending ON mem_tagging_jobs (created_at) WHERE status IN ('pending', 'running');
CREATE INDEX IF NOT EXISTS idx_mem_tagging_jobs_element_id ON mem_tagging_jobs (element_id);

PRAGMA foreign_keys = ON;
