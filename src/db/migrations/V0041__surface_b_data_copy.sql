-- Copies the note-canvas store (nl_notes, nl_elements, nl_element_links, nl_assets) into the
-- content tables. Integer millisecond times become SQLite text times (whole seconds, UTC).
-- Every insert ignores existing keys, so running the copy again adds nothing. A payload that is
-- not valid JSON is read as an empty object.
PRAGMA foreign_keys = OFF;

INSERT OR IGNORE INTO workspaces (id, name) VALUES ('unclassified', 'Unclassified');

INSERT OR IGNORE INTO notes
       (id, workspace_id, parent_id, title, sort_order, created_at, updated_at, deleted_at,
        note_type, page_column_count, canvas_pan_x, canvas_pan_y, canvas_zoom)
SELECT id,
       CASE WHEN workspace_id IS NULL OR workspace_id = '' THEN 'unclassified' ELSE workspace_id END,
       NULL,
       title,
       0,
       datetime(CAST(created_at AS INTEGER) / 1000, 'unixepoch'),
       datetime(CAST(updated_at AS INTEGER) / 1000, 'unixepoch'),
       CASE WHEN trashed_at IS NULL THEN NULL ELSE datetime(CAST(trashed_at AS INTEGER) / 1000, 'unixepoch') END,
       note_type,
       page_column_count,
       canvas_pan_x,
       canvas_pan_y,
       canvas_zoom
  FROM nl_notes;

INSERT OR IGNORE INTO documents (id, title, file_path, mime_type, size_bytes, created_at, updated_at)
SELECT id,
       relative_path,
       'documents/' || relative_path,
       mime_type,
       byte_size,
       datetime(CAST(created_at AS INTEGER) / 1000, 'unixepoch'),
       datetime(CAST(created_at AS INTEGER) / 1000, 'unixepoch')
  FROM nl_assets;

INSERT OR IGNORE INTO note_cards (id, title, body_json, body_text, created_at, updated_at)
SELECT id,
       '',
       CASE WHEN json_valid(payload) THEN json_extract(payload, '$.content') END,
       NULL,
       datetime(CAST(created_at AS INTEGER) / 1000, 'unixepoch'),
       datetime(CAST(updated_at AS INTEGER) / 1000, 'unixepoch')
  FROM nl_elements
 WHERE type = 'text';

INSERT OR IGNORE INTO elements
       (id, owner_note_id, element_type, source_id, created_at, updated_at, deleted_at, exclude_from_memory)
SELECT id, note_id, 'note_card', id,
       datetime(CAST(created_at AS INTEGER) / 1000, 'unixepoch'),
       datetime(CAST(updated_at AS INTEGER) / 1000, 'unixepoch'),
       NULL, 0
  FROM nl_elements
 WHERE type = 'text';

INSERT OR IGNORE INTO elements
       (id, owner_note_id, element_type, source_id, created_at, updated_at, deleted_at, exclude_from_memory)
SELECT id, note_id, 'meeting',
       COALESCE(CASE WHEN json_valid(payload) THEN json_extract(payload, '$.meetingId') END, ''),
       datetime(CAST(created_at AS INTEGER) / 1000, 'unixepoch'),
       datetime(CAST(updated_at AS INTEGER) / 1000, 'unixepoch'),
       NULL, 0
  FROM nl_elements
 WHERE type = 'transcription';

INSERT OR IGNORE INTO elements
       (id, owner_note_id, element_type, source_id, created_at, updated_at, deleted_at, exclude_from_memory)
SELECT id, note_id, 'document',
       COALESCE(CASE WHEN json_valid(payload) THEN json_extract(payload, '$.assetId') END, ''),
       datetime(CAST(created_at AS INTEGER) / 1000, 'unixepoch'),
       datetime(CAST(updated_at AS INTEGER) / 1000, 'unixepoch'),
       NULL, 0
  FROM nl_elements
 WHERE type = 'image';

INSERT OR IGNORE INTO elements
       (id, owner_note_id, element_type, source_id, created_at, updated_at, deleted_at, exclude_from_memory)
SELECT id, note_id, 'document', id,
       datetime(CAST(created_at AS INTEGER) / 1000, 'unixepoch'),
       datetime(CAST(updated_at AS INTEGER) / 1000, 'unixepoch'),
       NULL, 0
  FROM nl_elements
 WHERE type = 'file_link';

INSERT OR IGNORE INTO elements
       (id, owner_note_id, element_type, source_id, created_at, updated_at, deleted_at, exclude_from_memory)
SELECT id, note_id, 'event_link',
       COALESCE(CASE WHEN json_valid(payload) THEN json_extract(payload, '$.eventId') END, ''),
       datetime(CAST(created_at AS INTEGER) / 1000, 'unixepoch'),
       datetime(CAST(updated_at AS INTEGER) / 1000, 'unixepoch'),
       NULL, 0
  FROM nl_elements
 WHERE type = 'event_link';

INSERT OR IGNORE INTO canvas_positions
       (id, element_id, note_id, x, y, width, height, z_index, created_at, updated_at)
SELECT 'cp_' || e.id, e.id, e.note_id, e.x, e.y, e.width, e.height, e.z_index,
       datetime(CAST(e.created_at AS INTEGER) / 1000, 'unixepoch'),
       datetime(CAST(e.updated_at AS INTEGER) / 1000, 'unixepoch')
  FROM nl_elements e
 WHERE e.id IN (SELECT id FROM elements);

INSERT OR IGNORE INTO element_event_links
       (element_id, event_id, title, start_time, end_time, location, meeting_url, raw_json, created_at, updated_at)
SELECT e.id,
       COALESCE(CASE WHEN json_valid(e.payload) THEN json_extract(e.payload, '$.eventId') END, ''),
       NULL, NULL, NULL, NULL, NULL,
       e.payload,
       datetime(CAST(e.created_at AS INTEGER) / 1000, 'unixepoch'),
       datetime(CAST(e.updated_at AS INTEGER) / 1000, 'unixepoch')
  FROM nl_elements e
 WHERE e.type = 'event_link'
   AND e.id IN (SELECT id FROM elements WHERE element_type = 'event_link');

INSERT OR IGNORE INTO documents (id, title, file_path, mime_type, size_bytes, created_at, updated_at)
SELECT e.id,
       CASE WHEN p.label IS NULL OR p.label = '' THEN 'Linked file' ELSE p.label END,
       CASE p.kind
           WHEN 'local_file' THEN p.path
           WHEN 'note' THEN 'quorlen://note/' || COALESCE(p.note_id, '')
           WHEN 'element' THEN 'quorlen://element/' || COALESCE(p.element_id, '')
           ELSE NULL
       END,
       NULL,
       NULL,
       datetime(CAST(e.created_at AS INTEGER) / 1000, 'unixepoch'),
       datetime(CAST(e.updated_at AS INTEGER) / 1000, 'unixepoch')
  FROM nl_elements e,
       (SELECT id,
               CASE WHEN json_valid(payload) THEN json_extract(payload, '$.displayLabel') END AS label,
               CASE WHEN json_valid(payload) THEN json_extract(payload, '$.target.kind') END AS kind,
               CASE WHEN json_valid(payload) THEN json_extract(payload, '$.target.path') END AS path,
               CASE WHEN json_valid(payload) THEN json_extract(payload, '$.target.noteId') END AS note_id,
               CASE WHEN json_valid(payload) THEN json_extract(payload, '$.target.elementId') END AS element_id
          FROM nl_elements) p
 WHERE p.id = e.id
   AND e.type = 'file_link';

INSERT OR IGNORE INTO connections
       (id, source_element_id, target_element_id, target_note_id, target_kind, label,
        relationship_type, strength, created_at, updated_at)
SELECT l.id,
       l.source_element_id,
       CASE WHEN l.target_kind = 'element' THEN l.target_element_id END,
       CASE WHEN l.target_kind = 'note' THEN l.target_note_id END,
       l.target_kind,
       l.label,
       'user_defined',
       NULL,
       datetime(CAST(l.created_at AS INTEGER) / 1000, 'unixepoch'),
       datetime(CAST(l.created_at AS INTEGER) / 1000, 'unixepoch')
  FROM nl_element_links l
 WHERE l.source_element_id IN (SELECT id FROM elements)
   AND ((l.target_kind = 'element' AND l.target_element_id IN (SELECT id FROM elements))
     OR (l.target_kind = 'note' AND l.target_note_id IN (SELECT id FROM notes)));

INSERT OR REPLACE INTO app_settings (key, value, updated_at)
VALUES ('surface_b_sql_data_copied', '"1"', datetime('now'));

PRAGMA foreign_keys = ON;
