-- The month's spend is read before every routed call and every memory chunk. Summing the ledger
-- grows with every call ever made, so the database keeps a total per month as ledger rows are
-- written, whatever writes them (the router, the retry queue, a sync or an import).
CREATE TABLE IF NOT EXISTS cloud_usage_month_totals (
    month      TEXT PRIMARY KEY,
    total_usd  REAL NOT NULL DEFAULT 0.0,
    row_count  INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;

INSERT OR REPLACE INTO cloud_usage_month_totals (month, total_usd, row_count)
    SELECT substr(occurred_at, 1, 7), SUM(estimated_cost_usd), COUNT(*) FROM cloud_usage_ledger GROUP BY substr(occurred_at, 1, 7);

CREATE TRIGGER IF NOT EXISTS cloud_usage_ledger_month_total_insert AFTER INSERT ON cloud_usage_ledger BEGIN
    INSERT INTO cloud_usage_month_totals (month, total_usd, row_count)
        VALUES (substr(NEW.occurred_at, 1, 7), NEW.estimated_cost_usd, 1)
        ON CONFLICT (month) DO UPDATE SET total_usd = total_usd + excluded.total_usd, row_count = row_count + 1;
END;

CREATE TRIGGER IF NOT EXISTS cloud_usage_ledger_month_total_delete AFTER DELETE ON cloud_usage_ledger BEGIN
    UPDATE cloud_usage_month_totals SET total_usd = total_usd - OLD.estimated_cost_usd, row_count = row_count - 1
        WHERE month = substr(OLD.occurred_at, 1, 7);
    DELETE FROM cloud_usage_month_totals WHERE month = substr(OLD.occurred_at, 1, 7) AND row_count <= 0;
END;

CREATE TRIGGER IF NOT EXISTS cloud_usage_ledger_month_total_update
AFTER UPDATE OF occurred_at, estimated_cost_usd ON cloud_usage_ledger BEGIN
    UPDATE cloud_usage_month_totals SET total_usd = total_usd - OLD.estimated_cost_usd, row_count = row_count - 1
        WHERE month = substr(OLD.occurred_at, 1, 7);
    DELETE FROM cloud_usage_month_totals WHERE month = substr(OLD.occurred_at, 1, 7) AND row_count <= 0;
    INSERT INTO cloud_usage_month_totals (month, total_usd, row_count)
        VALUES (substr(NEW.occurred_at, 1, 7), NEW.estimated_cost_usd, 1)
        ON CONFLICT (month) DO UPDATE SET total_usd = total_usd + excluded.total_usd, row_count = row_count + 1;
END;

-- Claiming the next tagging job asks for status = 'pending' alone; the older partial index covers
-- 'pending' and 'running' together, which SQLite cannot match to that query, so it read every job
-- ever run. This one matches it exactly.
CREATE INDEX IF NOT EXISTS idx_mem_tagging_jobs_pending_only ON mem_tagging_jobs (created_at) WHERE status = 'pending';

-- The adaptive pass samples the newest chunks: read backwards along their creation time instead
-- of sorting every chunk.
CREATE INDEX IF NOT EXISTS idx_mem_content_chunks_created_at ON mem_content_chunks (created_at);

-- Tagging compares every chunk with every tag's vector. The tags and their vectors are kept in
-- memory between chunks; this counter, moved by the database whenever either changes (through
-- any road), tells that copy when to read them again. A tag's use count moves with every chunk
-- tagged and plays no part in the comparison, so it does not move the counter.
CREATE TABLE IF NOT EXISTS mem_tag_vocabulary_version (
    id       INTEGER PRIMARY KEY CHECK (id = 1),
    version  INTEGER NOT NULL DEFAULT 0
);
INSERT OR IGNORE INTO mem_tag_vocabulary_version (id, version) VALUES (1, 0);

CREATE TRIGGER IF NOT EXISTS mem_tags_vocabulary_version_insert AFTER INSERT ON mem_tags BEGIN
    UPDATE mem_tag_vocabulary_version SET version = version + 1 WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS mem_tags_vocabulary_version_delete AFTER DELETE ON mem_tags BEGIN
    UPDATE mem_tag_vocabulary_version SET version = version + 1 WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS mem_tags_vocabulary_version_update
AFTER UPDATE OF id, interest_id, name, display_name, description, weight, source, is_active, embedding_id ON mem_tags BEGIN
    UPDATE mem_tag_vocabulary_version SET version = version + 1 WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS embeddings_tag_vocabulary_version_insert AFTER INSERT ON embeddings
WHEN NEW.parent_kind = 'mem_tag' BEGIN
    UPDATE mem_tag_vocabulary_version SET version = version + 1 WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS embeddings_tag_vocabulary_version_delete AFTER DELETE ON embeddings
WHEN OLD.parent_kind = 'mem_tag' BEGIN
    UPDATE mem_tag_vocabulary_version SET version = version + 1 WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS embeddings_tag_vocabulary_version_update AFTER UPDATE ON embeddings
WHEN OLD.parent_kind = 'mem_tag' OR NEW.parent_kind = 'mem_tag' BEGIN
    UPDATE mem_tag_vocabulary_version SET version = version + 1 WHERE id = 1;
END;
