-- Rebuilds page_positions with its reference on elements(id) and its two indexes.
PRAGMA defer_foreign_keys = ON;

CREATE TABLE page_positions_v46_new (
    id               TEXT PRIMARY KEY,
    element_id       TEXT NOT NULL REFERENCES elements(id) ON DELETE CASCADE,
    note_id          TEXT NOT NULL REFERENCES notes(id) ON DELETE CASCADE,
    column_index     INTEGER NOT NULL,
    order_in_column  INTEGER NOT NULL,
    created_at       TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at       TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (element_id, note_id)
);

INSERT INTO page_positions_v46_new
       (id, element_id, note_id, column_index, order_in_column, created_at, updated_at)
SELECT id, element_id, note_id, column_index, order_in_column, created_at, updated_at
  FROM page_positions;

DROP TABLE page_positions;
ALTER TABLE page_positions_v46_new RENAME TO page_positions;

CREATE INDEX IF NOT EXISTS idx_page_positions_note ON page_positions (note_id, column_index, order_in_column);
CREATE INDEX IF NOT EXISTS idx_page_positions_element_id ON page_positions (element_id);
