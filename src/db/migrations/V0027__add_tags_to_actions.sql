-- JSON array of tag strings; NULL means no tags.
ALTER TABLE actions ADD COLUMN tags_json TEXT;
