-- The graph links every two tags that share chunks, weighted by how many. Counting that from all
-- chunk tags grows with the memory at every open; the database keeps the count per pair instead,
-- as chunk tags are written and removed by any road (the tagger, a sync, an import, a cascade from
-- a removed chunk or tag). tag_a sorts before tag_b.
CREATE TABLE IF NOT EXISTS mem_tag_pair_counts (
    tag_a   TEXT NOT NULL,
    tag_b   TEXT NOT NULL,
    shared  INTEGER NOT NULL,
    PRIMARY KEY (tag_a, tag_b)
) WITHOUT ROWID;

INSERT OR REPLACE INTO mem_tag_pair_counts (tag_a, tag_b, shared)
    SELECT t1.tag_id, t2.tag_id, COUNT(*) FROM mem_chunk_tags t1
    JOIN mem_chunk_tags t2 ON t1.chunk_id = t2.chunk_id AND t1.tag_id < t2.tag_id
    GROUP BY t1.tag_id, t2.tag_id;

CREATE TRIGGER IF NOT EXISTS mem_chunk_tags_pairs_insert AFTER INSERT ON mem_chunk_tags BEGIN
    INSERT INTO mem_tag_pair_counts (tag_a, tag_b, shared)
        SELECT CASE WHEN o.tag_id < NEW.tag_id THEN o.tag_id ELSE NEW.tag_id END,
               CASE WHEN o.tag_id < NEW.tag_id THEN NEW.tag_id ELSE o.tag_id END, 1
        FROM mem_chunk_tags o WHERE o.chunk_id = NEW.chunk_id AND o.tag_id <> NEW.tag_id
        ON CONFLICT (tag_a, tag_b) DO UPDATE SET shared = shared + 1;
END;

CREATE TRIGGER IF NOT EXISTS mem_chunk_tags_pairs_delete AFTER DELETE ON mem_chunk_tags BEGIN
    UPDATE mem_tag_pair_counts SET shared = shared - 1
        WHERE (tag_a, tag_b) IN (
            SELECT CASE WHEN o.tag_id < OLD.tag_id THEN o.tag_id ELSE OLD.tag_id END,
                   CASE WHEN o.tag_id < OLD.tag_id THEN OLD.tag_id ELSE o.tag_id END
            FROM mem_chunk_tags o WHERE o.chunk_id = OLD.chunk_id AND o.tag_id <> OLD.tag_id);
    DELETE FROM mem_tag_pair_counts WHERE shared <= 0
        AND (tag_a, tag_b) IN (
            SELECT CASE WHEN o.tag_id < OLD.tag_id THEN o.tag_id ELSE OLD.tag_id END,
                   CASE WHEN o.tag_id < OLD.tag_id THEN OLD.tag_id ELSE o.tag_id END
            FROM mem_chunk_tags o WHERE o.chunk_id = OLD.chunk_id AND o.tag_id <> OLD.tag_id);
END;

CREATE TRIGGER IF NOT EXISTS mem_chunk_tags_pairs_update AFTER UPDATE OF chunk_id, tag_id ON mem_chunk_tags BEGIN
    UPDATE mem_tag_pair_counts SET shared = shared - 1
        WHERE (tag_a, tag_b) IN (
            SELECT CASE WHEN o.tag_id < OLD.tag_id THEN o.tag_id ELSE OLD.tag_id END,
                   CASE WHEN o.tag_id < OLD.tag_id THEN OLD.tag_id ELSE o.tag_id END
            FROM mem_chunk_tags o WHERE o.chunk_id = OLD.chunk_id AND o.tag_id <> OLD.tag_id
              AND NOT (o.chunk_id = NEW.chunk_id AND o.tag_id = NEW.tag_id));
    DELETE FROM mem_tag_pair_counts WHERE shared <= 0
        AND (tag_a, tag_b) IN (
            SELECT CASE WHEN o.tag_id < OLD.tag_id THEN o.tag_id ELSE OLD.tag_id END,
                   CASE WHEN o.tag_id < OLD.tag_id THEN OLD.tag_id ELSE o.tag_id END
            FROM mem_chunk_tags o WHERE o.chunk_id = OLD.chunk_id AND o.tag_id <> OLD.tag_id);
    INSERT INTO mem_tag_pair_counts (tag_a, tag_b, shared)
        SELECT CASE WHEN o.tag_id < NEW.tag_id THEN o.tag_id ELSE NEW.tag_id END,
               CASE WHEN o.tag_id < NEW.tag_id THEN NEW.tag_id ELSE o.tag_id END, 1
        FROM mem_chunk_tags o WHERE o.chunk_id = NEW.chunk_id AND o.tag_id <> NEW.tag_id
        ON CONFLICT (tag_a, tag_b) DO UPDATE SET shared = shared + 1;
END;
