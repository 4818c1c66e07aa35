CREATE TABLE IF NOT EXISTS chat_conversations (
    id            TEXT PRIMARY KEY,
    title         TEXT NOT NULL DEFAULT 'New conversation',
    context_json  TEXT NOT NULL DEFAULT '[]',
    use_memory    INTEGER NOT NULL DEFAULT 0,
    note_id       TEXT REFERENCES notes(id) ON DELETE SET NULL,
    created_at    TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at    TEXT NOT NULL DEFAULT (datetime('now')),
    deleted_at    TEXT
);
CREATE INDEX IF NOT EXISTS idx_chat_conversations_active ON chat_conversations (deleted_at, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_chat_conversations_note ON chat_conversations (note_id);

CREATE TABLE IF NOT EXISTS chat_conversation_messages (
    id               TEXT PRIMARY KEY,
    conversation_id  TEXT NOT NULL REFERENCES chat_conversations(id) ON DELETE CASCADE,
    role             TEXT NOT NULL CHECK (role IN ('user', 'assistant')),
    content          TEXT NOT NULL,
    created_at       TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_chat_conversation_messages_conversation ON chat_conversation_messages (conversation_id, created_at);
