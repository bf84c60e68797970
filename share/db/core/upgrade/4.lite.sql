-- At most one active share per item: two creates at once could both find
-- none and leave two. The newest active share of each item stays (the
-- later token where two were made in one second); the others are marked
-- removed now, and the server logged how many.
UPDATE shares SET removed_time = CURRENT_TIMESTAMP
WHERE removed_time IS NULL AND EXISTS (
    SELECT 1 FROM shares newer
    WHERE newer.content_guid = shares.content_guid AND newer.removed_time IS NULL
      AND (newer.created_time > shares.created_time
           OR (newer.created_time = shares.created_time AND newer.token > shares.token)));
CREATE UNIQUE INDEX IF NOT EXISTS shares_active ON shares (content_guid) WHERE removed_time IS NULL;
