-- Voiceprints that carry confirmed speaker names across meetings; times in Unix seconds.
CREATE TABLE IF NOT EXISTS speaker_embeddings (
    id             TEXT PRIMARY KEY,
    label          TEXT NOT NULL UNIQUE,
    embedding      BLOB NOT NULL,
    embedding_dim  INTEGER NOT NULL,
    created_at     INTEGER NOT NULL DEFAULT (unixepoch()),
    last_seen_at   INTEGER NOT NULL DEFAULT (unixepoch())
);
