-- At most one schedule per variant: two creates at once could both count
-- none and leave two, each rendered and mailed. The newest schedule of each
-- variant (the highest id) stays; the others are removed, and the server
-- logged how many.
DELETE FROM schedule WHERE id NOT IN (SELECT MAX(id) FROM schedule GROUP BY variant_id);
DROP INDEX IF EXISTS schedule_variant;
CREATE UNIQUE INDEX IF NOT EXISTS schedule_variant ON schedule (variant_id);
