-- Notes may be pages whose elements flow in columns.
ALTER TABLE notes ADD COLUMN note_type TEXT NOT NULL DEFAULT 'canvas' CHECK (note_type IN ('canvas', 'page'));
ALTER TABLE notes ADD COLUMN page_column_count INTEGER;

CREATE TABLE IF NOT EXISTS page_positions (
    id               TEXT PRIMARY KEY,
    element_id       TEXT NOT NULL REFERENCES elements(id) ON DELETE CASCADE,
    note_id          TEXT NOT NULL REFERENCES notes(id) ON DELETE CASCADE,
    column_index     INTEGER NOT NULL,
    order_in_column  INTEGER NOT NULL,
    created_at       TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at       TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (element_id, note_id)
);
CREATE INDEX IF NOT EXISTS idx_page_positions_note ON page_positions (note_id, column_index, order_in_column);
CREATE INDEX IF NOT EXISTS idx_page_positions_element_id ON page_positions (element_id);
