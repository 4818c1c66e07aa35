CREATE TABLE IF NOT EXISTS task_routing (
    task_id             TEXT PRIMARY KEY CHECK (task_id IN ('tagging', 'summarization', 'qna', 'memoryRetrieval', 'noteExpansion')),
    provider_id         TEXT NOT NULL,
    model_id            TEXT NOT NULL,
    base_url_override   TEXT,
    use_recommendation  INTEGER NOT NULL DEFAULT 1,
    updated_at          TEXT NOT NULL DEFAULT (datetime('now'))
);
