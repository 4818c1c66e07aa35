-- job_type also accepts retag_topup.
CREATE TABLE mem_tagging_jobs_v49_new (
    id          TEXT PRIMARY KEY,
    element_id  TEXT NOT NULL REFERENCES elements(id) ON DELETE CASCADE,
    status      TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'running', 'done', 'error', 'skipped')),
    job_type    TEXT NOT NULL DEFAULT 'ingest' CHECK (job_type IN ('ingest', 'retag', 'retag_topup', 'adaptive')),
    error_msg   TEXT,
    created_at  TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at  TEXT NOT NULL DEFAULT (datetime('now'))
);

INSERT INTO mem_tagging_jobs_v49_new (id, element_id, status, job_type, error_msg, created_at, updated_at)
SELECT id, element_id, status, job_type, error_msg, created_at, updated_at FROM mem_tagging_jobs;

DROP TABLE mem_tagging_jobs;
ALTER TABLE mem_tagging_jobs_v49_new RENAME TO mem_tagging_jobs;

CREATE INDEX IF NOT EXISTS idx_mem_tagging_jobs_pending ON mem_tagging_jobs (created_at) WHERE status IN ('pending', 'running');
CREATE INDEX IF NOT EXISTS idx_mem_tagging_jobs_element_id ON mem_tagging_jobs (element_id);
