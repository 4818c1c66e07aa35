-- Search text of live cards: every "text" member of the card's JSON document in document order,
-- joined with single blanks, then cut to 500 characters.
UPDATE note_cards
   SET body_text = (SELECT group_concat(value, ' ')
                      FROM (SELECT t.value AS value
                              FROM json_tree(note_cards.body_json) AS t
                             WHERE t.key = 'text'
                             ORDER BY t.id))
 WHERE body_text IS NULL
   AND body_json IS NOT NULL
   AND json_valid(body_json)
   AND deleted_at IS NULL;

UPDATE note_cards
   SET body_text = substr(body_text, 1, 500)
 WHERE deleted_at IS NULL
   AND length(body_text) > 500;
