-- One git source per content item: concurrent writers could store two.
-- The newest record of each item stays; the server logged how many went.
DELETE FROM git WHERE id NOT IN (SELECT MAX(id) FROM git GROUP BY app_id);
DROP INDEX git_app;
CREATE UNIQUE INDEX git_app ON git (app_id);
