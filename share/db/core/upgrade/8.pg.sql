-- Sign-in guards kept where every server sharing the database sees them and
-- a restart keeps them: how many times each user was locked (a device
-- token made before a lock no longer passes), each password check within
-- the failed-check budget's window, and the digest of each OAuth access
-- token so that its revocation needs no bcrypt. Access tokens issued before
-- have no digest and are found as before until they expire.
CREATE TABLE IF NOT EXISTS user_locks (
    user_id BIGINT PRIMARY KEY REFERENCES users (id) ON DELETE CASCADE,
    locks BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS password_checks (
    id BIGSERIAL PRIMARY KEY,
    user_id BIGINT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    checked_at TIMESTAMP NOT NULL
);
CREATE INDEX IF NOT EXISTS password_checks_user ON password_checks (user_id, checked_at);
CREATE TABLE IF NOT EXISTS oauth_access_tokens (
    api_key_id BIGINT PRIMARY KEY REFERENCES api_keys (id) ON DELETE CASCADE,
    token_hash TEXT NOT NULL UNIQUE
);
