-- Retires the older notes-library store and checks that every table of the initial schema exists.

DROP TABLE IF EXISTS nl_element_links;
DROP TABLE IF EXISTS nl_canvas_positions;
DROP TABLE IF EXISTS nl_documents;
DROP TABLE IF EXISTS nl_nodes;
DROP TABLE IF EXISTS nl_workspaces;
DROP TABLE IF EXISTS canvas_nodes;
DROP TABLE IF EXISTS node_positions;
DROP TABLE IF EXISTS graph_edges;
DROP TABLE IF EXISTS graph_nodes;

SELECT COUNT(*) FROM workspaces;
SELECT COUNT(*) FROM notes;
SELECT COUNT(*) FROM elements;
SELECT COUNT(*) FROM canvas_positions;
SELECT COUNT(*) FROM meetings;
SELECT COUNT(*) FROM transcript_lines;
SELECT COUNT(*) FROM speakers;
SELECT COUNT(*) FROM annotations;
SELECT COUNT(*) FROM summaries;
SELECT COUNT(*) FROM actions;
SELECT COUNT(*) FROM chat_messages;
SELECT COUNT(*) FROM note_cards;
SELECT COUNT(*) FROM documents;
SELECT COUNT(*) FROM tags;
SELECT COUNT(*) FROM element_tags;
SELECT COUNT(*) FROM connections;
SELECT COUNT(*) FROM embeddings;
SELECT COUNT(*) FROM calendar_accounts;
SELECT COUNT(*) FROM calendar_events;
SELECT COUNT(*) FROM app_settings;
