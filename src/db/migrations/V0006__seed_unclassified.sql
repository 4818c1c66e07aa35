-- The fallback board for items that belong to no note.
PRAGMA foreign_keys = OFF;
INSERT OR IGNORE INTO workspaces (id, name) VALUES ('unclassified', 'Unclassified');
INSERT OR IGNORE INTO notes (id, workspace_id, title, sort_order) VALUES ('unclassified', 'unclassified', 'Unclassified', 0);
PRAGMA foreign_keys = ON;
