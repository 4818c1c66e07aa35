-- What a queued call's answer is for (JSON {"kind", "subject"}), so a later retry can store it
-- where the direct call would have. NULL: the answer is only recorded.
ALTER TABLE pending_cloud_calls ADD COLUMN follow_up TEXT;
