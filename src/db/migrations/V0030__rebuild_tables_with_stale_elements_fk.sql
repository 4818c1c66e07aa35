-- Every table that refers to elements already names elements(id): the rebuild of elements
-- renamed its new table into place instead of renaming the old one away. Nothing is left to
-- rebuild; this step only checks that the referencing tables are there.
PRAGMA foreign_keys = OFF;
SELECT COUNT(*) FROM canvas_positions;
SELECT COUNT(*) FROM element_tags;
SELECT COUNT(*) FROM connections;
SELECT COUNT(*) FROM mem_content_chunks;
SELECT COUNT(*) FROM mem_tagging_jobs;
SELECT COUNT(*) FROM embeddings;
PRAGMA foreign_keys = ON;
