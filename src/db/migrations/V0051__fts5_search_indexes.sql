-- Full-text indexes over note titles, notes-library node names and note cards. The indexes read
-- their text from the content table by rowid; triggers keep them current from now on (live and
-- soft-deleted rows alike; searches drop soft-deleted rows themselves). The initial fill takes
-- every node and the live notes and cards.
PRAGMA foreign_keys = OFF;

CREATE VIRTUAL TABLE IF NOT EXISTS notes_fts USING fts5(title, content='notes', content_rowid='rowid', tokenize='unicode61');

CREATE TRIGGER IF NOT EXISTS notes_fts_ai AFTER INSERT ON notes BEGIN
    INSERT INTO notes_fts (rowid, title) VALUES (new.rowid, new.title);
END;
CREATE TRIGGER IF NOT EXISTS notes_fts_ad AFTER DELETE ON notes BEGIN
    INSERT INTO notes_fts (notes_fts, rowid, title) VALUES ('delete', old.rowid, old.title);
END;
CREATE TRIGGER IF NOT EXISTS notes_fts_au AFTER UPDATE ON notes BEGIN
    INSERT INTO notes_fts (notes_fts, rowid, title) VALUES ('delete', old.rowid, old.title);
    INSERT INTO notes_fts (rowid, title) VALUES (new.rowid, new.title);
END;

INSERT INTO notes_fts (rowid, title) SELECT rowid, title FROM notes WHERE deleted_at IS NULL;

CREATE VIRTUAL TABLE IF NOT EXISTS nl_nodes_fts USING fts5(name, content='nl_nodes', content_rowid='rowid', tokenize='unicode61');

CREATE TRIGGER IF NOT EXISTS nl_nodes_fts_ai AFTER INSERT ON nl_nodes BEGIN
    INSERT INTO nl_nodes_fts (rowid, name) VALUES (new.rowid, new.name);
END;
CREATE TRIGGER IF NOT EXISTS nl_nodes_fts_ad AFTER DELETE ON nl_nodes BEGIN
    INSERT INTO nl_nodes_fts (nl_nodes_fts, rowid, name) VALUES ('delete', old.rowid, old.name);
END;
CREATE TRIGGER IF NOT EXISTS nl_nodes_fts_au AFTER UPDATE ON nl_nodes BEGIN
    INSERT INTO nl_nodes_fts (nl_nodes_fts, rowid, name) VALUES ('delete', old.rowid, old.name);
    INSERT INTO nl_nodes_fts (rowid, name) VALUES (new.rowid, new.name);
END;

INSERT INTO nl_nodes_fts (rowid, name) SELECT rowid, name FROM nl_nodes;

CREATE VIRTUAL TABLE IF NOT EXISTS note_cards_fts USING fts5(title, body_text, content='note_cards', content_rowid='rowid', tokenize='unicode61');

CREATE TRIGGER IF NOT EXISTS note_cards_fts_ai AFTER INSERT ON note_cards BEGIN
    INSERT INTO note_cards_fts (rowid, title, body_text) VALUES (new.rowid, new.title, new.body_text);
END;
CREATE TRIGGER IF NOT EXISTS note_cards_fts_ad AFTER DELETE ON note_cards BEGIN
    INSERT INTO note_cards_fts (note_cards_fts, rowid, title, body_text) VALUES ('delete', old.rowid, old.title, old.body_text);
END;
CREATE TRIGGER IF NOT EXISTS note_cards_fts_au AFTER UPDATE ON note_cards BEGIN
    INSERT INTO note_cards_fts (note_cards_fts, rowid, title, body_text) VALUES ('delete', old.rowid, old.title, old.body_text);
    INSERT INTO note_cards_fts (rowid, title, body_text) VALUES (new.rowid, new.title, new.body_text);
END;

INSERT INTO note_cards_fts (rowid, title, body_text) SELECT rowid, title, body_text FROM note_cards WHERE deleted_at IS NULL;

PRAGMA foreign_keys = ON;
