-- 1 = the memory never chunks or tags this element.
ALTER TABLE elements ADD COLUMN exclude_from_memory INTEGER NOT NULL DEFAULT 0;
