-- The instrumentation (usage) database at the newest schema version; kept
-- in step with halyarddb.pg.sql.

CREATE TABLE instrumentation_store_metadata (
    current_schema_version INTEGER NOT NULL
);
INSERT INTO instrumentation_store_metadata (current_schema_version) VALUES (1);
