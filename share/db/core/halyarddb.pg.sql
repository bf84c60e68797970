-- The core database at the newest schema version. Record issues add their
-- tables here and to halyarddb.lite.sql alike; both files describe the same
-- tables. Times are TIMESTAMP columns in UTC, booleans BOOLEAN.

CREATE TABLE store_metadata (
    current_schema_version INTEGER NOT NULL
);
INSERT INTO store_metadata (current_schema_version) VALUES (8);

CREATE TABLE server_settings (
    name TEXT NOT NULL,
    value TEXT NOT NULL
);
-- The server key's signature exists at most once, so two servers starting
-- together cannot both sign.
CREATE UNIQUE INDEX server_settings_keysource ON server_settings (name) WHERE name = 'keysource';

-- BEGIN server records
-- The audit log, the cluster's hosts and keys, self-test runs and feature
-- usage.
CREATE TABLE audit_logs (
    id BIGSERIAL PRIMARY KEY,
    time TIMESTAMP NOT NULL,
    user_id BIGINT NOT NULL DEFAULT 0,
    user_guid UUID,
    user_desc TEXT NOT NULL DEFAULT '',
    action TEXT NOT NULL,
    event_desc TEXT NOT NULL DEFAULT ''
);
CREATE INDEX audit_logs_time ON audit_logs (time);

CREATE TABLE audit_objects (
    id BIGSERIAL PRIMARY KEY,
    audit_id BIGINT NOT NULL REFERENCES audit_logs (id),
    relationship TEXT NOT NULL,
    object_id BIGINT NOT NULL,
    object_type TEXT NOT NULL,
    object_desc TEXT NOT NULL DEFAULT '',
    UNIQUE (audit_id, relationship)
);

CREATE TABLE encryption_keys (
    id BIGSERIAL PRIMARY KEY,
    fingerprint TEXT NOT NULL UNIQUE,
    created_time TIMESTAMP NOT NULL DEFAULT (now() AT TIME ZONE 'UTC')
);

-- One row per host name: registrations of one host reuse it.
CREATE TABLE halyard_hosts (
    id BIGSERIAL PRIMARY KEY,
    hostname TEXT NOT NULL UNIQUE,
    version TEXT NOT NULL DEFAULT '',
    active BOOLEAN NOT NULL DEFAULT TRUE,
    last_seen TIMESTAMP NOT NULL,
    encryption_key_id BIGINT REFERENCES encryption_keys (id),
    previous_encryption_key_id BIGINT REFERENCES encryption_keys (id)
);

CREATE TABLE signing_keys (
    id BIGSERIAL PRIMARY KEY,
    guid UUID NOT NULL UNIQUE,
    hostname TEXT NOT NULL,
    created_time TIMESTAMP NOT NULL,
    n TEXT NOT NULL,
    e TEXT NOT NULL
);
CREATE INDEX signing_keys_hostname ON signing_keys (hostname, created_time);

CREATE TABLE selftests (
    id BIGSERIAL PRIMARY KEY,
    state TEXT NOT NULL,
    start_time TIMESTAMP NOT NULL DEFAULT (now() AT TIME ZONE 'UTC'),
    hostname TEXT NOT NULL,
    passed INTEGER NOT NULL DEFAULT 0,
    failed INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX selftests_hostname_state ON selftests (hostname, state);

CREATE TABLE selftest_results (
    id BIGSERIAL PRIMARY KEY,
    run_id BIGINT NOT NULL REFERENCES selftests (id),
    test_name TEXT NOT NULL,
    test_args TEXT NOT NULL DEFAULT '',
    group_name TEXT NOT NULL DEFAULT '',
    group_args TEXT NOT NULL DEFAULT '',
    passed BOOLEAN NOT NULL,
    output TEXT NOT NULL DEFAULT '',
    error TEXT NOT NULL DEFAULT ''
);
CREATE INDEX selftest_results_run_id ON selftest_results (run_id);

-- Only seeded features are recorded. The epoch is the "never used" time.
CREATE TABLE feature_usage (
    name TEXT PRIMARY KEY,
    last_used_time TIMESTAMP NOT NULL DEFAULT '1970-01-01 00:00:00'
);
INSERT INTO feature_usage (name) VALUES
    ('brisca'), ('custom_email'), ('interactive_prosedown'), ('interactive_scrivel'), ('jupyter_notebook'),
    ('jupyter_voila'), ('parameterized_prosedown'), ('parameterized_prosedown_variants'), ('parameterized_scrivel'),
    ('pipewright'), ('prosedown'), ('python_api'), ('python_bokeh'), ('python_brisca'), ('python_dash'),
    ('python_gradio'), ('python_panel'), ('python_streamlit'), ('scheduled'), ('scrivel'), ('static'),
    ('static_cairn'), ('vanity_url');
-- END server records

-- BEGIN identity
-- Users, groups and the records hanging on a user. Rows that belong to a
-- user refer to it with ON DELETE CASCADE, so removing the user removes
-- them. users.principal_id has no reference: a user's principal is deleted
-- before the user row.
CREATE TABLE principals (
    id BIGSERIAL PRIMARY KEY
);

CREATE TABLE users (
    id BIGSERIAL PRIMARY KEY,
    principal_id BIGINT NOT NULL UNIQUE,
    provider_key TEXT NOT NULL UNIQUE,
    email TEXT NOT NULL DEFAULT '',
    username TEXT NOT NULL DEFAULT '',
    first_name TEXT NOT NULL DEFAULT '',
    last_name TEXT NOT NULL DEFAULT '',
    password TEXT NOT NULL DEFAULT '',
    user_role TEXT NOT NULL DEFAULT '',
    created_time TIMESTAMP NOT NULL,
    updated_time TIMESTAMP NOT NULL,
    active_time TIMESTAMP,
    confirmed BOOLEAN NOT NULL DEFAULT FALSE,
    locked BOOLEAN NOT NULL DEFAULT FALSE,
    dn TEXT,
    guid UUID NOT NULL UNIQUE DEFAULT gen_random_uuid()
);
CREATE INDEX users_username_lower ON users (LOWER(username));
CREATE INDEX users_email ON users (email);

-- How many times each user was locked: a device token carries the count it
-- was made under, so a lock ends every token made before it.
CREATE TABLE user_locks (
    user_id BIGINT PRIMARY KEY REFERENCES users (id) ON DELETE CASCADE,
    locks BIGINT NOT NULL
);

-- Each password check of a user within the failed-check budget's window:
-- written before the check runs and removed when it passes, so that
-- failures and checks under way count on every server sharing the database
-- and over restarts. A user has at most the budget's number of rows.
CREATE TABLE password_checks (
    id BIGSERIAL PRIMARY KEY,
    user_id BIGINT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    checked_at TIMESTAMP NOT NULL
);
CREATE INDEX password_checks_user ON password_checks (user_id, checked_at);

CREATE TABLE user_preferences (
    user_id BIGINT PRIMARY KEY REFERENCES users (id) ON DELETE CASCADE,
    preferences TEXT NOT NULL
);

CREATE TABLE temp_passwords (
    id BIGSERIAL PRIMARY KEY,
    user_id BIGINT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    password TEXT NOT NULL,
    expires TIMESTAMP NOT NULL
);
CREATE INDEX temp_passwords_user ON temp_passwords (user_id);

CREATE TABLE reset_password_tokens (
    user_id BIGINT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    password TEXT NOT NULL,
    expires TIMESTAMP NOT NULL
);
CREATE INDEX reset_password_tokens_user ON reset_password_tokens (user_id);

CREATE TABLE groups (
    id BIGSERIAL PRIMARY KEY,
    principal_id BIGINT NOT NULL UNIQUE,
    owner_id BIGINT NOT NULL DEFAULT 0,
    provider_key TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    dn TEXT,
    guid UUID NOT NULL UNIQUE DEFAULT gen_random_uuid(),
    gid BIGINT UNIQUE
);
CREATE INDEX groups_name ON groups (name);

-- One row per membership: the key makes a second one impossible.
CREATE TABLE groups_users (
    group_id BIGINT NOT NULL REFERENCES groups (id) ON DELETE CASCADE,
    user_id BIGINT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    PRIMARY KEY (group_id, user_id)
);
CREATE INDEX groups_users_user ON groups_users (user_id);

-- user_id is NULL for the ownerless service keys. key is the key's 8-hex
-- identity followed by its bcrypt hash; lookups go by the identity.
CREATE TABLE api_keys (
    id BIGSERIAL PRIMARY KEY,
    guid UUID NOT NULL UNIQUE DEFAULT gen_random_uuid(),
    name TEXT NOT NULL CHECK (name <> ''),
    user_id BIGINT REFERENCES users (id) ON DELETE CASCADE,
    key TEXT NOT NULL,
    created_time TIMESTAMP NOT NULL,
    last_used_time TIMESTAMP NOT NULL,
    job_key TEXT,
    type TEXT NOT NULL,
    user_role TEXT NOT NULL DEFAULT ''
);
CREATE INDEX api_keys_identity ON api_keys (SPLIT_PART(key, '$', 1));
CREATE INDEX api_keys_user ON api_keys (user_id);
CREATE INDEX api_keys_job_key ON api_keys (job_key);

CREATE TABLE api_key_scopes (
    api_key_id BIGINT NOT NULL REFERENCES api_keys (id) ON DELETE CASCADE,
    scope TEXT NOT NULL
);
CREATE INDEX api_key_scopes_key ON api_key_scopes (api_key_id);

-- Publishing-client tokens; user_id is 0 until a user claims the token.
CREATE TABLE tokens (
    id BIGSERIAL PRIMARY KEY,
    user_id BIGINT NOT NULL DEFAULT 0,
    token TEXT NOT NULL UNIQUE,
    public_key TEXT NOT NULL,
    active BOOLEAN NOT NULL DEFAULT FALSE,
    created_time TIMESTAMP NOT NULL,
    used_time TIMESTAMP NOT NULL
);
CREATE INDEX tokens_user ON tokens (user_id);

CREATE TABLE cookies (
    id BIGSERIAL PRIMARY KEY,
    cookie_key TEXT NOT NULL UNIQUE,
    user_id BIGINT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    provider TEXT NOT NULL,
    xsrf_token TEXT NOT NULL,
    created_time TIMESTAMP NOT NULL,
    used_time TIMESTAMP NOT NULL,
    expires TIMESTAMP NOT NULL
);
CREATE INDEX cookies_user ON cookies (user_id);
CREATE INDEX cookies_expires ON cookies (expires);

CREATE TABLE refresh_tokens (
    user_id BIGINT PRIMARY KEY REFERENCES users (id) ON DELETE CASCADE,
    token TEXT NOT NULL,
    used_time TIMESTAMP
);
-- END identity

-- BEGIN content records
-- Content items, the roles principals hold on them, bookmarks and jobs.
-- Permissions and bookmarks go with their content item, their principal or
-- their user.
CREATE TABLE apps (
    id BIGSERIAL PRIMARY KEY,
    guid UUID NOT NULL UNIQUE DEFAULT gen_random_uuid(),
    principal_id BIGINT NOT NULL,
    access_type TEXT NOT NULL DEFAULT 'acl',
    connection_timeout BIGINT,
    read_timeout BIGINT,
    init_timeout BIGINT,
    idle_timeout BIGINT,
    max_processes BIGINT,
    min_processes BIGINT,
    max_conns_per_process BIGINT,
    load_factor DOUBLE PRECISION,
    memory_request BIGINT,
    memory_limit BIGINT,
    cpu_request DOUBLE PRECISION,
    cpu_limit DOUBLE PRECISION,
    amd_gpu_limit BIGINT,
    nvidia_gpu_limit BIGINT,
    name TEXT NOT NULL,
    title TEXT,
    bundle_id BIGINT,
    app_mode INTEGER NOT NULL DEFAULT 0,
    content_category TEXT NOT NULL DEFAULT '',
    has_parameters BOOLEAN NOT NULL DEFAULT FALSE,
    created_time TIMESTAMP NOT NULL DEFAULT (now() AT TIME ZONE 'UTC'),
    last_deployed_time TIMESTAMP NOT NULL DEFAULT (now() AT TIME ZONE 'UTC'),
    build_status INTEGER NOT NULL DEFAULT 0,
    environment_guid UUID,
    cluster_name TEXT,
    image_name TEXT,
    is_container BOOLEAN,
    default_environment_guid UUID,
    default_image_name TEXT,
    service_account_name TEXT,
    r_version TEXT,
    py_version TEXT,
    scrivel_version TEXT,
    r_environment_management BOOLEAN,
    default_r_environment_management BOOLEAN,
    py_environment_management BOOLEAN,
    default_py_environment_management BOOLEAN,
    run_as TEXT,
    run_as_current_user BOOLEAN NOT NULL DEFAULT FALSE,
    description TEXT NOT NULL DEFAULT '',
    environment_json TEXT,
    locked BOOLEAN NOT NULL DEFAULT FALSE,
    locked_message TEXT NOT NULL DEFAULT '',
    metrics_collection_enabled BOOLEAN,
    trace_collection_enabled BOOLEAN NOT NULL DEFAULT FALSE
);
CREATE INDEX apps_principal ON apps (principal_id);
CREATE INDEX apps_name ON apps USING hash (name);

-- One row per content item and principal.
CREATE TABLE permissions (
    id BIGSERIAL PRIMARY KEY,
    app_id BIGINT NOT NULL REFERENCES apps (id) ON DELETE CASCADE,
    principal_id BIGINT NOT NULL REFERENCES principals (id) ON DELETE CASCADE,
    app_role TEXT NOT NULL,
    UNIQUE (app_id, principal_id)
);
CREATE INDEX permissions_principal ON permissions (principal_id);

CREATE TABLE bookmarks (
    user_id BIGINT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    content_guid UUID NOT NULL REFERENCES apps (guid) ON DELETE CASCADE,
    created_time TIMESTAMP NOT NULL DEFAULT (now() AT TIME ZONE 'UTC'),
    PRIMARY KEY (user_id, content_guid)
);
CREATE INDEX bookmarks_content ON bookmarks (content_guid);

CREATE TABLE jobs (
    id BIGSERIAL PRIMARY KEY,
    ppid BIGINT,
    pid BIGINT NOT NULL DEFAULT 0,
    key TEXT NOT NULL UNIQUE,
    remote_id TEXT,
    app_id BIGINT NOT NULL,
    variant_id BIGINT NOT NULL DEFAULT 0,
    bundle_id BIGINT NOT NULL DEFAULT 0,
    start_time TIMESTAMP,
    end_time TIMESTAMP,
    last_heartbeat_time TIMESTAMP,
    queued_time TIMESTAMP,
    scheduled_time TIMESTAMP,
    tag TEXT,
    exit_code BIGINT,
    error TEXT,
    status INTEGER NOT NULL DEFAULT 0,
    hostname TEXT,
    cluster TEXT,
    image TEXT,
    run_as TEXT,
    queue_name TEXT,
    skip_reason TEXT
);
CREATE INDEX jobs_app ON jobs (app_id);
CREATE INDEX jobs_status ON jobs (status);
-- The finalizer's look-ups of a node's own jobs.
CREATE INDEX jobs_hostname_status ON jobs (hostname, status);

-- A job's secret as the job set-up gives it (already sealed); one per
-- content item and job key, going with the content item.
CREATE TABLE job_secrets (
    app_id BIGINT NOT NULL REFERENCES apps (id) ON DELETE CASCADE,
    job_key TEXT NOT NULL,
    secret TEXT NOT NULL,
    created_time TIMESTAMP NOT NULL,
    PRIMARY KEY (app_id, job_key)
);

-- The latest resource sample of a job.
CREATE TABLE job_metrics (
    job_id BIGINT PRIMARY KEY REFERENCES jobs (id) ON DELETE CASCADE,
    cpu DOUBLE PRECISION NOT NULL,
    mem BIGINT NOT NULL,
    timestamp TIMESTAMP NOT NULL
);

-- Requests to stop a job, addressed to the node that runs it. No foreign
-- key: orders are never deleted, and removing a job must not fail on them.
CREATE TABLE job_killorders (
    id BIGSERIAL PRIMARY KEY,
    guid UUID NOT NULL UNIQUE DEFAULT gen_random_uuid(),
    job_id BIGINT NOT NULL,
    state TEXT NOT NULL,
    hostname TEXT NOT NULL,
    created_time TIMESTAMP NOT NULL DEFAULT (now() AT TIME ZONE 'UTC'),
    updated_time TIMESTAMP NOT NULL DEFAULT (now() AT TIME ZONE 'UTC')
);
CREATE INDEX job_killorders_host_state ON job_killorders (hostname, state, id);

-- The work queue shared by every server. An item is free while permit is
-- NULL; heartbeat is the lease expiry. The index holds the free items in
-- the order the pop takes them (queue, priority, then age), so a pop finds
-- its row at once, also before the planner has statistics of a freshly
-- filled table.
CREATE TABLE queue (
    id BIGSERIAL PRIMARY KEY,
    name TEXT NOT NULL,
    priority BIGINT NOT NULL,
    type BIGINT NOT NULL,
    item BYTEA NOT NULL,
    metadata BYTEA,
    heartbeat TIMESTAMP,
    hostname TEXT,
    permit TEXT,
    created_time TIMESTAMP NOT NULL DEFAULT (now() AT TIME ZONE 'UTC'),
    updated_time TIMESTAMP NOT NULL DEFAULT (now() AT TIME ZONE 'UTC'),
    started_time TIMESTAMP
);
CREATE INDEX queue_name_priority ON queue (name, priority, id) WHERE permit IS NULL;

-- Bundles and what goes with them: their metadata and package lists.
CREATE TABLE bundles (
    id BIGSERIAL PRIMARY KEY,
    app_id BIGINT NOT NULL REFERENCES apps (id) ON DELETE CASCADE,
    created_time TIMESTAMP NOT NULL,
    updated_time TIMESTAMP NOT NULL,
    build_status INTEGER NOT NULL DEFAULT 0,
    cluster_name TEXT,
    environment_guid UUID,
    image_name TEXT,
    is_container BOOLEAN,
    r_version TEXT,
    py_version TEXT,
    scrivel_version TEXT,
    r_environment_management BOOLEAN,
    py_environment_management BOOLEAN,
    venv_path TEXT,
    venv_built_at TIMESTAMP,
    packages_migrated BOOLEAN
);
CREATE INDEX bundles_app ON bundles (app_id);
CREATE INDEX bundles_venv_path ON bundles (venv_path);

CREATE TABLE bundle_metadata (
    id BIGSERIAL PRIMARY KEY,
    bundle_id BIGINT NOT NULL REFERENCES bundles (id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    value TEXT NOT NULL,
    UNIQUE (bundle_id, name)
);

CREATE TABLE packages (
    id BIGSERIAL PRIMARY KEY,
    bundle_id BIGINT NOT NULL REFERENCES bundles (id) ON DELETE CASCADE,
    language TEXT NOT NULL,
    name TEXT NOT NULL,
    version TEXT NOT NULL,
    hash TEXT,
    UNIQUE (bundle_id, language, name)
);
CREATE INDEX packages_name ON packages (name);

-- Environment variables of content items, values sealed with the server key.
CREATE TABLE app_environment (
    app_id BIGINT PRIMARY KEY REFERENCES apps (id) ON DELETE CASCADE,
    version BIGINT NOT NULL DEFAULT 0
);

CREATE TABLE app_environment_variables (
    id BIGSERIAL PRIMARY KEY,
    app_id BIGINT NOT NULL REFERENCES apps (id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    value TEXT NOT NULL,
    UNIQUE (app_id, name)
);

-- Execution environments with their installations, volumes and grants. A
-- grant outlives its grantee: dropping the last grant of an environment
-- would open it to everybody.
CREATE TABLE environments (
    id BIGSERIAL PRIMARY KEY,
    guid UUID NOT NULL UNIQUE DEFAULT gen_random_uuid(),
    created_time TIMESTAMP NOT NULL,
    updated_time TIMESTAMP NOT NULL,
    title TEXT,
    description TEXT,
    cluster_name TEXT NOT NULL,
    name TEXT NOT NULL,
    environment_type TEXT NOT NULL,
    matching TEXT NOT NULL,
    supervisor TEXT,
    managed_by TEXT
);
CREATE INDEX environments_name ON environments (name);

CREATE TABLE installations (
    id BIGSERIAL PRIMARY KEY,
    environment_id BIGINT NOT NULL REFERENCES environments (id) ON DELETE CASCADE,
    version TEXT NOT NULL,
    installation_type TEXT NOT NULL,
    path TEXT NOT NULL
);
CREATE INDEX installations_environment ON installations (environment_id);

CREATE TABLE volumes (
    id BIGSERIAL PRIMARY KEY,
    guid UUID NOT NULL UNIQUE DEFAULT gen_random_uuid(),
    environment_guid UUID NOT NULL REFERENCES environments (guid) ON DELETE CASCADE,
    volume_type TEXT NOT NULL,
    nfs_host TEXT,
    nfs_export_path TEXT,
    pvc_name TEXT,
    target_path TEXT NOT NULL,
    read_only BOOLEAN NOT NULL DEFAULT FALSE
);
CREATE INDEX volumes_environment ON volumes (environment_guid);

CREATE TABLE environment_permissions (
    id BIGSERIAL PRIMARY KEY,
    guid UUID NOT NULL UNIQUE DEFAULT gen_random_uuid(),
    environment_guid UUID NOT NULL REFERENCES environments (guid) ON DELETE CASCADE,
    user_guid UUID,
    group_guid UUID,
    CHECK (user_guid IS NOT NULL OR group_guid IS NOT NULL),
    UNIQUE (environment_guid, user_guid),
    UNIQUE (environment_guid, group_guid)
);
CREATE INDEX environment_permissions_user ON environment_permissions (user_guid);
CREATE INDEX environment_permissions_group ON environment_permissions (group_guid);

-- Git sources of content items.
CREATE TABLE git (
    id BIGSERIAL PRIMARY KEY,
    app_id BIGINT NOT NULL REFERENCES apps (id) ON DELETE CASCADE,
    repository_url TEXT NOT NULL,
    branch TEXT NOT NULL,
    last_known_commit TEXT NOT NULL,
    last_fetched_time TIMESTAMP NOT NULL,
    content_path TEXT NOT NULL,
    enabled BOOLEAN NOT NULL,
    last_error TEXT NOT NULL
);
-- One git source per content item.
CREATE UNIQUE INDEX git_app ON git (app_id);
CREATE INDEX git_repository ON git (repository_url, branch);

-- Access requests: at most one pending per content item and requester.
CREATE TABLE permission_requests (
    id BIGSERIAL PRIMARY KEY,
    app_id BIGINT NOT NULL REFERENCES apps (id) ON DELETE CASCADE,
    requester_id BIGINT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    app_role TEXT NOT NULL,
    token TEXT NOT NULL UNIQUE,
    approved_time TIMESTAMP,
    created_time TIMESTAMP NOT NULL DEFAULT (now() AT TIME ZONE 'UTC'),
    last_requested_time TIMESTAMP NOT NULL DEFAULT (now() AT TIME ZONE 'UTC')
);
CREATE UNIQUE INDEX permission_requests_pending ON permission_requests (app_id, requester_id)
    WHERE approved_time IS NULL;
CREATE INDEX permission_requests_requester ON permission_requests (requester_id);
-- END content records

-- BEGIN report variants and schedules
-- Variants of rendered content with their renderings, schedules and
-- subscribers, and share links. Each row goes with its content item, and
-- renderings, schedules and subscriptions also with their variant;
-- schedule history is kept per variant key and goes with the item.
CREATE TABLE variants (
    id BIGSERIAL PRIMARY KEY,
    app_id BIGINT NOT NULL REFERENCES apps (id) ON DELETE CASCADE,
    bundle_id BIGINT,
    key TEXT NOT NULL UNIQUE,
    is_default BOOLEAN NOT NULL DEFAULT FALSE,
    name TEXT NOT NULL,
    email_collaborators BOOLEAN NOT NULL DEFAULT FALSE,
    email_viewers BOOLEAN NOT NULL DEFAULT FALSE,
    email_all BOOLEAN NOT NULL DEFAULT FALSE,
    created_time TIMESTAMP NOT NULL,
    rendering_id BIGINT,
    render_time TIMESTAMP,
    render_duration BIGINT,
    visibility BIGINT NOT NULL DEFAULT 0,
    owner_id BIGINT NOT NULL
);
CREATE INDEX variants_app ON variants (app_id);

CREATE TABLE renderings (
    id BIGSERIAL PRIMARY KEY,
    app_id BIGINT NOT NULL REFERENCES apps (id) ON DELETE CASCADE,
    variant_id BIGINT NOT NULL REFERENCES variants (id) ON DELETE CASCADE,
    bundle_id BIGINT,
    job_key TEXT,
    render_time TIMESTAMP NOT NULL,
    render_duration BIGINT NOT NULL DEFAULT 0
);
CREATE INDEX renderings_variant ON renderings (variant_id, render_time);

CREATE TABLE schedule (
    id BIGSERIAL PRIMARY KEY,
    app_id BIGINT NOT NULL REFERENCES apps (id) ON DELETE CASCADE,
    variant_id BIGINT NOT NULL REFERENCES variants (id) ON DELETE CASCADE,
    activate BOOLEAN NOT NULL DEFAULT FALSE,
    email BOOLEAN NOT NULL DEFAULT FALSE,
    type TEXT NOT NULL,
    schedule TEXT NOT NULL,
    time_zone TEXT NOT NULL DEFAULT '',
    start_time TIMESTAMP,
    next_run TIMESTAMP,
    end_time TIMESTAMP
);
CREATE INDEX schedule_next_run ON schedule (next_run);
-- One schedule per variant, also when two creates race.
CREATE UNIQUE INDEX schedule_variant ON schedule (variant_id);

CREATE TABLE schedule_history (
    guid UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    schedule_id BIGINT NOT NULL,
    app_guid UUID NOT NULL REFERENCES apps (guid) ON DELETE CASCADE,
    variant_key TEXT NOT NULL,
    user_guid UUID NOT NULL,
    change_type TEXT NOT NULL,
    change_time TIMESTAMP NOT NULL,
    schedule_type TEXT,
    schedule_params TEXT,
    start_time TIMESTAMP,
    end_time TIMESTAMP,
    time_zone TEXT,
    activate BOOLEAN,
    email BOOLEAN
);
CREATE INDEX schedule_history_variant ON schedule_history (variant_key, change_time);
CREATE INDEX schedule_history_app ON schedule_history (app_guid);

-- One opt-in and one opt-out row at most per variant and principal.
CREATE TABLE subscription (
    id BIGSERIAL PRIMARY KEY,
    app_id BIGINT NOT NULL REFERENCES apps (id) ON DELETE CASCADE,
    variant_id BIGINT NOT NULL REFERENCES variants (id) ON DELETE CASCADE,
    principal_id BIGINT NOT NULL REFERENCES principals (id) ON DELETE CASCADE,
    include BOOLEAN NOT NULL,
    UNIQUE (variant_id, principal_id, include)
);
CREATE INDEX subscription_app ON subscription (app_id);
CREATE INDEX subscription_principal ON subscription (principal_id);

CREATE TABLE shares (
    token TEXT PRIMARY KEY,
    content_guid UUID NOT NULL REFERENCES apps (guid) ON DELETE CASCADE,
    created_time TIMESTAMP NOT NULL DEFAULT (now() AT TIME ZONE 'UTC'),
    removed_time TIMESTAMP
);
CREATE INDEX shares_content ON shares (content_guid);
-- At most one active share per item, also when two creates race.
CREATE UNIQUE INDEX shares_active ON shares (content_guid) WHERE removed_time IS NULL;
-- END report variants and schedules

-- BEGIN directory, access-policy and oauth records
-- LDAP membership refresh state; rows outlive their users until the
-- updater sweeps them, so user_id has no foreign key.
CREATE TABLE ldap_members (
    user_id BIGINT PRIMARY KEY,
    next_update TIMESTAMP,
    expiration_time TIMESTAMP,
    last_hostname TEXT,
    last_timing BIGINT
);

-- POSIX accounts: the name service retries on uid and name conflicts.
CREATE TABLE nss_passwd (
    user_id BIGINT PRIMARY KEY REFERENCES users (id) ON DELETE CASCADE,
    uid BIGINT NOT NULL UNIQUE,
    gid BIGINT NOT NULL,
    username TEXT NOT NULL UNIQUE
);

CREATE TABLE saml_attr_profiles (
    name TEXT PRIMARY KEY,
    unique_id_attr TEXT NOT NULL,
    name_id_format TEXT NOT NULL,
    username_attr TEXT NOT NULL,
    first_name_attr TEXT NOT NULL,
    last_name_attr TEXT NOT NULL,
    email_attr TEXT NOT NULL,
    groups_attr TEXT NOT NULL,
    posix_username_attr TEXT NOT NULL,
    posix_uid_attr TEXT NOT NULL
);
INSERT INTO saml_attr_profiles VALUES
    ('default', 'NameID', 'persistent', 'Username', 'FirstName', 'LastName', 'Email', 'Groups', 'PosixUsername', 'PosixUID'),
    ('okta', 'NameID', 'persistent', 'username', 'firstName', 'lastName', 'email', 'groups', 'posixUsername', 'posixUid'),
    ('onelogin', 'NameID', 'persistent', 'User.Username', 'User.FirstName', 'User.LastName', 'User.email', 'memberOf', 'PosixUsername', 'PosixUID'),
    ('azure', 'http://schemas.microsoft.com/identity/claims/objectidentifier', 'persistent', 'http://schemas.xmlsoap.org/ws/2005/05/identity/claims/name', 'http://schemas.xmlsoap.org/ws/2005/05/identity/claims/givenname', 'http://schemas.xmlsoap.org/ws/2005/05/identity/claims/surname', 'http://schemas.xmlsoap.org/ws/2005/05/identity/claims/emailaddress', 'http://schemas.microsoft.com/ws/2008/06/identity/claims/groups', 'PosixUsername', 'PosixUID'),
    ('jumpcloud', 'NameID', 'persistent', 'username', 'firstname', 'lastname', 'email', 'memberOf', 'posixUsername', 'posixUid');

-- Access-policy rules: all seven columns are the key the insert-if-absent
-- statements conflict on.
CREATE TABLE casbin_policies (
    ptype TEXT NOT NULL DEFAULT '',
    v0 TEXT NOT NULL DEFAULT '',
    v1 TEXT NOT NULL DEFAULT '',
    v2 TEXT NOT NULL DEFAULT '',
    v3 TEXT NOT NULL DEFAULT '',
    v4 TEXT NOT NULL DEFAULT '',
    v5 TEXT NOT NULL DEFAULT '',
    CONSTRAINT casbin_policies_rule UNIQUE (ptype, v0, v1, v2, v3, v4, v5)
);
CREATE TABLE rbac_roles (
    id BIGSERIAL PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    description TEXT NOT NULL DEFAULT '',
    created_time TIMESTAMP NOT NULL,
    updated_time TIMESTAMP NOT NULL
);

CREATE TABLE oauth_integrations (
    id BIGSERIAL PRIMARY KEY,
    guid UUID NOT NULL UNIQUE DEFAULT gen_random_uuid(),
    created_time TIMESTAMP NOT NULL,
    updated_time TIMESTAMP NOT NULL,
    name TEXT UNIQUE,
    description TEXT,
    template TEXT NOT NULL,
    config TEXT NOT NULL DEFAULT '{}'
);
-- Rows that name an integration, a user or a group go with it.
CREATE TABLE oauth_integration_permissions (
    id BIGSERIAL PRIMARY KEY,
    guid UUID NOT NULL UNIQUE DEFAULT gen_random_uuid(),
    oauth_integration_guid UUID NOT NULL REFERENCES oauth_integrations (guid) ON DELETE CASCADE,
    user_guid UUID REFERENCES users (guid) ON DELETE CASCADE,
    group_guid UUID REFERENCES groups (guid) ON DELETE CASCADE
);
CREATE UNIQUE INDEX oauth_integration_permissions_user
    ON oauth_integration_permissions (oauth_integration_guid, user_guid) WHERE user_guid IS NOT NULL;
CREATE UNIQUE INDEX oauth_integration_permissions_group
    ON oauth_integration_permissions (oauth_integration_guid, group_guid) WHERE group_guid IS NOT NULL;
CREATE TABLE oauth_associations (
    id BIGSERIAL PRIMARY KEY,
    oauth_integration_guid UUID NOT NULL REFERENCES oauth_integrations (guid) ON DELETE CASCADE,
    app_guid UUID NOT NULL REFERENCES apps (guid) ON DELETE CASCADE,
    created_time TIMESTAMP NOT NULL
);
CREATE INDEX oauth_associations_app ON oauth_associations (app_guid);
CREATE INDEX oauth_associations_integration ON oauth_associations (oauth_integration_guid);

-- One session per user and integration; it goes with either.
CREATE TABLE oauth_sessions (
    id BIGSERIAL PRIMARY KEY,
    guid UUID NOT NULL UNIQUE DEFAULT gen_random_uuid(),
    user_guid UUID REFERENCES users (guid) ON DELETE CASCADE,
    oauth_integration_guid UUID NOT NULL REFERENCES oauth_integrations (guid) ON DELETE CASCADE,
    id_token TEXT,
    access_token TEXT,
    refresh_token TEXT,
    token_type TEXT,
    access_token_expiry TIMESTAMP,
    state TEXT,
    state_expiry TIMESTAMP,
    redirect_url TEXT,
    verifier TEXT,
    created_time TIMESTAMP NOT NULL,
    updated_time TIMESTAMP NOT NULL,
    CONSTRAINT oauth_sessions_user_integration UNIQUE (user_guid, oauth_integration_guid)
);
CREATE TABLE oidc_login_states (
    id BIGSERIAL PRIMARY KEY,
    state_key TEXT NOT NULL UNIQUE,
    target_url TEXT NOT NULL,
    verifier TEXT NOT NULL,
    expires_at TIMESTAMP NOT NULL
);
CREATE INDEX oidc_login_states_expires_at ON oidc_login_states (expires_at);

-- The built-in authorisation server: public clients, single-use codes and
-- refresh-token digests; codes and tokens go with their client. A redeemed
-- code and a spent refresh token stay, marked, until they expire, so that
-- a second use is recognised and revokes the grant: every refresh token of
-- one grant_id and the access keys (access_key_id) issued with them.
CREATE TABLE oauth_clients (
    id BIGSERIAL PRIMARY KEY,
    client_id TEXT NOT NULL UNIQUE,
    client_name TEXT,
    redirect_uris TEXT NOT NULL DEFAULT '[]',
    created_at TIMESTAMP NOT NULL,
    last_used_at TIMESTAMP
);
CREATE TABLE oauth_authorization_codes (
    id BIGSERIAL PRIMARY KEY,
    code TEXT NOT NULL UNIQUE,
    user_guid TEXT NOT NULL,
    client_id TEXT NOT NULL REFERENCES oauth_clients (client_id) ON DELETE CASCADE,
    redirect_uri TEXT NOT NULL,
    code_challenge TEXT NOT NULL,
    expires_at TIMESTAMP NOT NULL,
    created_at TIMESTAMP NOT NULL,
    consumed_at TIMESTAMP
);
CREATE INDEX oauth_authorization_codes_expires_at ON oauth_authorization_codes (expires_at);
CREATE TABLE oauth_refresh_tokens (
    id BIGSERIAL PRIMARY KEY,
    token_hash TEXT NOT NULL UNIQUE,
    user_id BIGINT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    client_id TEXT NOT NULL REFERENCES oauth_clients (client_id) ON DELETE CASCADE,
    expires_at TIMESTAMP NOT NULL,
    created_at TIMESTAMP NOT NULL,
    grant_id TEXT NOT NULL,
    access_key_id BIGINT,
    spent_at TIMESTAMP
);
CREATE INDEX oauth_refresh_tokens_user ON oauth_refresh_tokens (user_id);
CREATE INDEX oauth_refresh_tokens_grant ON oauth_refresh_tokens (grant_id);
CREATE INDEX oauth_refresh_tokens_expires_at ON oauth_refresh_tokens (expires_at);
-- The SHA-256 digest of each access token, so that its revocation finds it
-- without a bcrypt; it goes with its key.
CREATE TABLE oauth_access_tokens (
    api_key_id BIGINT PRIMARY KEY REFERENCES api_keys (id) ON DELETE CASCADE,
    token_hash TEXT NOT NULL UNIQUE
);
-- END directory, access-policy and oauth records

-- BEGIN tags and vanity paths
-- The tag forest: siblings (categories counted as siblings of each other)
-- are unique ignoring case, which the index enforces against racing writers.
CREATE TABLE tags (
    id BIGSERIAL PRIMARY KEY,
    name TEXT NOT NULL,
    created_time TIMESTAMP NOT NULL DEFAULT (now() AT TIME ZONE 'UTC'),
    updated_time TIMESTAMP NOT NULL DEFAULT (now() AT TIME ZONE 'UTC'),
    parent_id BIGINT REFERENCES tags (id) ON DELETE CASCADE
);
CREATE UNIQUE INDEX tags_sibling_name ON tags (COALESCE(parent_id, 0), lower(name));
CREATE INDEX tags_parent ON tags (parent_id);
CREATE TABLE tagmap (
    app_id BIGINT NOT NULL REFERENCES apps (id) ON DELETE CASCADE,
    tag_id BIGINT NOT NULL REFERENCES tags (id) ON DELETE CASCADE,
    PRIMARY KEY (app_id, tag_id)
);
CREATE INDEX tagmap_tag ON tagmap (tag_id, app_id);

-- One path per item; one item per path whatever its letter case.
CREATE TABLE vanities (
    id BIGSERIAL PRIMARY KEY,
    app_id BIGINT NOT NULL UNIQUE REFERENCES apps (id) ON DELETE CASCADE,
    path_prefix TEXT NOT NULL,
    created_time TIMESTAMP NOT NULL DEFAULT (now() AT TIME ZONE 'UTC')
);
CREATE UNIQUE INDEX vanities_path ON vanities (lower(path_prefix));
CREATE INDEX vanities_path_exact ON vanities (path_prefix);
-- END tags and vanity paths

-- BEGIN content POSIX accounts
-- The host ids of a content item's own account and group, so that the item
-- gets the same ids whenever its account is made again.
CREATE TABLE content_posix_account (
    content_id BIGINT NOT NULL UNIQUE REFERENCES apps (id) ON DELETE CASCADE,
    uid INTEGER NOT NULL,
    gid INTEGER NOT NULL
);
-- END content POSIX accounts

-- BEGIN report mail sends and custom documentation
-- Each mail of a rendering and its recipients. A send goes with its
-- rendering, so content removal and the rendering janitor leave none
-- behind; recipients keep user GUIDs without a key, so removing a user
-- never fails on mail history.
CREATE TABLE email_sends (
    guid UUID NOT NULL PRIMARY KEY DEFAULT gen_random_uuid(),
    rendering_id BIGINT NOT NULL REFERENCES renderings (id) ON DELETE CASCADE,
    sent_at TIMESTAMP NOT NULL,
    send_source TEXT NOT NULL,
    sender_user_guid UUID,
    success BOOLEAN NOT NULL
);
CREATE INDEX email_sends_rendering ON email_sends (rendering_id, sent_at);
CREATE TABLE email_send_recipients (
    email_send_guid UUID NOT NULL REFERENCES email_sends (guid) ON DELETE CASCADE,
    recipient_user_guid UUID NOT NULL
);
CREATE INDEX email_send_recipients_send ON email_send_recipients (email_send_guid, recipient_user_guid);
-- The administrator's own documentation: at most one row, always id 1, so
-- concurrent writers meet on the key instead of each adding a row.
CREATE TABLE custom_documentation (
    id BIGINT NOT NULL PRIMARY KEY DEFAULT 1 CHECK (id = 1),
    content TEXT NOT NULL,
    created_time TIMESTAMP NOT NULL
);
-- END report mail sends and custom documentation
