ALTER TABLE nl_notes ADD COLUMN note_type TEXT NOT NULL DEFAULT 'canvas' CHECK (note_type IN ('canvas', 'page'));
ALTER TABLE nl_notes ADD COLUMN page_column_count INTEGER;
