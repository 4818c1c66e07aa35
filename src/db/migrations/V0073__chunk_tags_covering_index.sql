-- The memory's answer sums weight x strength over the active chunk tags of the chosen tags: with
-- chunk_id and strength in the index beside tag_id it reads no table row for each of them. The
-- narrower index on the same rows has no use this one does not serve.
DROP INDEX IF EXISTS idx_mem_chunk_tags_active;
CREATE INDEX IF NOT EXISTS idx_mem_chunk_tags_active_cover ON mem_chunk_tags (tag_id, chunk_id, strength) WHERE strength > 0;
