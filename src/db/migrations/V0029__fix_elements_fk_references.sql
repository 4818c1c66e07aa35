-- Repairs stored table definitions whose references still name the temporary elements_old.
-- The rebuilds of this schema rename the new table into place, so no definition names it and
-- the updates below match no row; they stay for files whose definitions were written otherwise.
PRAGMA foreign_keys = OFF;
PRAGMA legacy_alter_table = ON;
PRAGMA writable_schema = ON;

UPDATE sqlite_master
   SET sql = replace(sql, '"elements_old"', '"elements"')
 WHERE sql LIKE '%elements_old%';
UPDATE sqlite_master
   SET sql = replace(sql, 'elements_old', 'elements')
 WHERE sql LIKE '%elements_old%';

PRAGMA writable_schema = OFF;
PRAGMA legacy_alter_table = OFF;
PRAGMA foreign_keys = ON;
