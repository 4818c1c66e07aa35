-- Which archetype pack added a vocabulary row (no foreign key).
ALTER TABLE mem_interests ADD COLUMN added_by_archetype_id TEXT;
ALTER TABLE mem_tags ADD COLUMN added_by_archetype_id TEXT;
ALTER TABLE mem_clusters ADD COLUMN added_by_archetype_id TEXT;
ALTER TABLE mem_tag_clusters ADD COLUMN added_by_archetype_id TEXT;

CREATE INDEX IF NOT EXISTS idx_mem_interests_pack_provenance ON mem_interests (added_by_archetype_id) WHERE added_by_archetype_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_mem_tags_pack_provenance ON mem_tags (added_by_archetype_id) WHERE added_by_archetype_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_mem_clusters_pack_provenance ON mem_clusters (added_by_archetype_id) WHERE added_by_archetype_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_mem_tag_clusters_pack_provenance ON mem_tag_clusters (added_by_archetype_id) WHERE added_by_archetype_id IS NOT NULL;
