-- Tokens of one authorisation grant carry its id, and a refresh token the
-- access key issued with it, so that a reused code, a replayed refresh
-- token or a revocation takes the whole grant. Redeemed codes and spent
-- refresh tokens stay, marked, until they expire. A refresh token issued
-- before is a grant of its own.
-- The step runs once, in the transaction that also records version 6, so
-- a failure leaves both tables as they were. Each table is rebuilt with its
-- new columns (SQLite cannot add the NOT NULL grant id to rows that exist),
-- its id sequence carried over so that no id is handed out twice.
CREATE TABLE oauth_authorization_codes_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    code TEXT NOT NULL UNIQUE,
    user_guid TEXT NOT NULL,
    client_id TEXT NOT NULL REFERENCES oauth_clients (client_id) ON DELETE CASCADE,
    redirect_uri TEXT NOT NULL,
    code_challenge TEXT NOT NULL,
    expires_at DATETIME NOT NULL,
    created_at DATETIME NOT NULL,
    consumed_at DATETIME
);
INSERT INTO sqlite_sequence (name, seq)
SELECT 'oauth_authorization_codes_new', seq FROM sqlite_sequence WHERE name = 'oauth_authorization_codes';
INSERT INTO oauth_authorization_codes_new (id, code, user_guid, client_id, redirect_uri, code_challenge, expires_at,
                                           created_at)
SELECT id, code, user_guid, client_id, redirect_uri, code_challenge, expires_at, created_at
FROM oauth_authorization_codes;
DROP TABLE oauth_authorization_codes;
ALTER TABLE oauth_authorization_codes_new RENAME TO oauth_authorization_codes;
CREATE INDEX oauth_authorization_codes_expires_at ON oauth_authorization_codes (expires_at);

CREATE TABLE oauth_refresh_tokens_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    token_hash TEXT NOT NULL UNIQUE,
    user_id INTEGER NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    client_id TEXT NOT NULL REFERENCES oauth_clients (client_id) ON DELETE CASCADE,
    expires_at DATETIME NOT NULL,
    created_at DATETIME NOT NULL,
    grant_id TEXT NOT NULL,
    access_key_id INTEGER,
    spent_at DATETIME
);
INSERT INTO sqlite_sequence (name, seq)
SELECT 'oauth_refresh_tokens_new', seq FROM sqlite_sequence WHERE name = 'oauth_refresh_tokens';
INSERT INTO oauth_refresh_tokens_new (id, token_hash, user_id, client_id, expires_at, created_at, grant_id)
SELECT id, token_hash, user_id, client_id, expires_at, created_at, 'token-' || id FROM oauth_refresh_tokens;
DROP TABLE oauth_refresh_tokens;
ALTER TABLE oauth_refresh_tokens_new RENAME TO oauth_refresh_tokens;
CREATE INDEX oauth_refresh_tokens_user ON oauth_refresh_tokens (user_id);
CREATE INDEX oauth_refresh_tokens_expires_at ON oauth_refresh_tokens (expires_at);
CREATE INDEX oauth_refresh_tokens_grant ON oauth_refresh_tokens (grant_id);
