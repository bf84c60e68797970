-- The core database at the newest schema version. Record issues add their
-- tables here and to halyarddb.pg.sql alike; both files describe the same
-- tables. Times are DATETIME columns holding UTC text, booleans BOOLEAN.

CREATE TABLE store_metadata (
    current_schema_version INTEGER NOT NULL
);
INSERT INTO store_metadata (current_schema_version) VALUES (1);

CREATE TABLE server_settings (
    name TEXT NOT NULL,
    value TEXT NOT NULL
);
-- The server key's signature exists at most once, so two servers starting
-- together cannot both sign.
CREATE UNIQUE INDEX server_settings_keysource ON server_settings (name) WHERE name = 'keysource';
