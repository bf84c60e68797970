-- Tokens of one authorisation grant carry its id, and a refresh token the
-- access key issued with it, so that a reused code, a replayed refresh
-- token or a revocation takes the whole grant. Redeemed codes and spent
-- refresh tokens stay, marked, until they expire. A refresh token issued
-- before is a grant of its own.
ALTER TABLE oauth_authorization_codes ADD COLUMN consumed_at DATETIME;
ALTER TABLE oauth_refresh_tokens ADD COLUMN grant_id TEXT NOT NULL DEFAULT '';
ALTER TABLE oauth_refresh_tokens ADD COLUMN access_key_id INTEGER;
ALTER TABLE oauth_refresh_tokens ADD COLUMN spent_at DATETIME;
UPDATE oauth_refresh_tokens SET grant_id = 'token-' || id;
CREATE INDEX IF NOT EXISTS oauth_refresh_tokens_grant ON oauth_refresh_tokens (grant_id);
