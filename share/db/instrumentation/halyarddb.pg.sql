-- The instrumentation (usage) database at the newest schema version; kept
-- in step with halyarddb.lite.sql.

CREATE TABLE instrumentation_store_metadata (
    current_schema_version INTEGER NOT NULL
);
INSERT INTO instrumentation_store_metadata (current_schema_version) VALUES (1);

-- One row per server run and host; active while it is the host's current run.
CREATE TABLE server_uptime (
    id BIGSERIAL PRIMARY KEY,
    host_key TEXT NOT NULL,
    start TIMESTAMP NOT NULL,
    last_heartbeat TIMESTAMP NOT NULL,
    exited_normally BOOLEAN NOT NULL DEFAULT FALSE,
    active BOOLEAN NOT NULL DEFAULT TRUE
);
CREATE INDEX server_uptime_host_key ON server_uptime (host_key, active);

-- Usage rows outlive the runs and content they name, so they carry no
-- foreign keys; the retention trim deletes them by age alone.
CREATE TABLE brisca_app_usage (
    id BIGSERIAL PRIMARY KEY,
    user_guid UUID,
    app_id BIGINT NOT NULL,
    started TIMESTAMP NOT NULL,
    ended TIMESTAMP,
    server_uptime_id BIGINT,
    app_guid UUID NOT NULL,
    data_version BIGINT NOT NULL DEFAULT 1
);
CREATE INDEX brisca_app_usage_app_guid ON brisca_app_usage (app_guid);
CREATE INDEX brisca_app_usage_open ON brisca_app_usage (server_uptime_id) WHERE ended IS NULL;

CREATE TABLE xdm_and_static_hits (
    id BIGSERIAL PRIMARY KEY,
    user_guid UUID,
    app_id BIGINT NOT NULL,
    variant_id BIGINT,
    hit_time TIMESTAMP NOT NULL,
    app_guid UUID NOT NULL,
    variant_key TEXT,
    rendering_id BIGINT,
    bundle_id BIGINT,
    path TEXT,
    data_version BIGINT NOT NULL DEFAULT 1,
    user_agent TEXT
);
CREATE INDEX xdm_and_static_hits_app_guid ON xdm_and_static_hits (app_guid);

CREATE TABLE content_hits (
    id BIGSERIAL PRIMARY KEY,
    user_guid UUID,
    content_guid UUID NOT NULL,
    "timestamp" TIMESTAMP NOT NULL,
    raw_data BYTEA NOT NULL
);
CREATE INDEX content_hits_content_guid ON content_hits (content_guid, "timestamp");

CREATE TABLE user_logins (
    id BIGSERIAL PRIMARY KEY,
    user_guid UUID NOT NULL,
    login_time TIMESTAMP NOT NULL
);

CREATE TABLE bundle_build_metrics (
    id BIGSERIAL PRIMARY KEY,
    bundle_id BIGINT NOT NULL,
    app_id BIGINT NOT NULL,
    app_guid UUID NOT NULL,
    app_mode INTEGER NOT NULL,
    bundle_created_time TIMESTAMP NOT NULL,
    build_started_at TIMESTAMP NOT NULL,
    build_duration BIGINT NOT NULL
);
CREATE INDEX bundle_build_metrics_started ON bundle_build_metrics (build_started_at);
