-- Transcript lines are removed outright (they have no deleted_at); the change log records the
-- removal so paired devices remove their copy too. The time is the removal's own, to the
-- millisecond, so it is later than the line's last logged write. Lines that go with their
-- meeting (a hard delete's cascade) are not logged, as the meeting's own removal is not.
CREATE TRIGGER IF NOT EXISTS trg_oplog_tlines_del
AFTER DELETE ON transcript_lines
WHEN (SELECT suppress FROM sync_ctx WHERE id = 1) = 0 AND EXISTS (SELECT 1 FROM meetings WHERE id = OLD.meeting_id)
BEGIN
    INSERT INTO sync_oplog (entity_type, entity_id, op, updated_at, origin_device, payload_json)
    VALUES ('transcript_line',
            OLD.id,
            'delete',
            strftime('%Y-%m-%dT%H:%M:%fZ', 'now'),
            (SELECT origin_device FROM sync_ctx WHERE id = 1),
            json_object('id', OLD.id, 'meeting_id', OLD.meeting_id));
END;
