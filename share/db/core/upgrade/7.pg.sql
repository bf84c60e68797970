-- A look-up of content by name reads the items of that name only, not
-- every item. A hash index: names of any length fit it, where a B-tree
-- entry has a size limit.
CREATE INDEX IF NOT EXISTS apps_name ON apps USING hash (name);
