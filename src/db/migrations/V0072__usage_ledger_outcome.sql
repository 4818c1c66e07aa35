-- Every call sent to a model server is counted, also one that failed, ran out of time or was
-- stopped: the row says which. Rows written before this were all successes.
ALTER TABLE cloud_usage_ledger ADD COLUMN outcome TEXT NOT NULL DEFAULT 'success';
