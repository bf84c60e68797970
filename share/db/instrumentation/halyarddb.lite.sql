-- The instrumentation (usage) database at the newest schema version; kept
-- in step with halyarddb.pg.sql.

CREATE TABLE instrumentation_store_metadata (
    current_schema_version INTEGER NOT NULL
);
INSERT INTO instrumentation_store_metadata (current_schema_version) VALUES (1);

-- One row per server run and host; active while it is the host's current run.
CREATE TABLE server_uptime (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    host_key TEXT NOT NULL,
    start DATETIME NOT NULL,
    last_heartbeat DATETIME NOT NULL,
    exited_normally BOOLEAN NOT NULL DEFAULT FALSE,
    active BOOLEAN NOT NULL DEFAULT TRUE
);
CREATE INDEX server_uptime_host_key ON server_uptime (host_key, active);

-- Usage rows outlive the runs and content they name, so they carry no
-- foreign keys; the retention trim deletes them by age alone.
CREATE TABLE brisca_app_usage (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_guid BLOB,
    app_id INTEGER NOT NULL,
    started DATETIME NOT NULL,
    ended DATETIME,
    server_uptime_id INTEGER,
    app_guid BLOB NOT NULL,
    data_version INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX brisca_app_usage_app_guid ON brisca_app_usage (app_guid);
CREATE INDEX brisca_app_usage_open ON brisca_app_usage (server_uptime_id) WHERE ended IS NULL;

CREATE TABLE xdm_and_static_hits (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_guid BLOB,
    app_id INTEGER NOT NULL,
    variant_id INTEGER,
    hit_time DATETIME NOT NULL,
    app_guid BLOB NOT NULL,
    variant_key TEXT,
    rendering_id INTEGER,
    bundle_id INTEGER,
    path TEXT,
    data_version INTEGER NOT NULL DEFAULT 1,
    user_agent TEXT
);
CREATE INDEX xdm_and_static_hits_app_guid ON xdm_and_static_hits (app_guid);

CREATE TABLE content_hits (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_guid BLOB,
    content_guid BLOB NOT NULL,
    timestamp DATETIME NOT NULL,
    raw_data BLOB NOT NULL
);
CREATE INDEX content_hits_content_guid ON content_hits (content_guid, timestamp);

CREATE TABLE user_logins (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_guid BLOB NOT NULL,
    login_time DATETIME NOT NULL
);

CREATE TABLE bundle_build_metrics (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    bundle_id INTEGER NOT NULL,
    app_id INTEGER NOT NULL,
    app_guid BLOB NOT NULL,
    app_mode INTEGER NOT NULL,
    bundle_created_time DATETIME NOT NULL,
    build_started_at DATETIME NOT NULL,
    build_duration INTEGER NOT NULL
);
CREATE INDEX bundle_build_metrics_started ON bundle_build_metrics (build_started_at);
