-- A look-up of content by name reads the items of that name only, not
-- every item.
CREATE INDEX IF NOT EXISTS apps_name ON apps (name);
