-- Tokens of one authorisation grant carry its id, and a refresh token the
-- access key issued with it, so that a reused code, a replayed refresh
-- token or a revocation takes the whole grant. Redeemed codes and spent
-- refresh tokens stay, marked, until they expire. A refresh token issued
-- before is a grant of its own.
ALTER TABLE oauth_authorization_codes ADD COLUMN IF NOT EXISTS consumed_at TIMESTAMP;
ALTER TABLE oauth_refresh_tokens ADD COLUMN IF NOT EXISTS grant_id TEXT;
ALTER TABLE oauth_refresh_tokens ADD COLUMN IF NOT EXISTS access_key_id BIGINT;
ALTER TABLE oauth_refresh_tokens ADD COLUMN IF NOT EXISTS spent_at TIMESTAMP;
UPDATE oauth_refresh_tokens SET grant_id = 'token-' || id WHERE grant_id IS NULL;
ALTER TABLE oauth_refresh_tokens ALTER COLUMN grant_id SET NOT NULL;
CREATE INDEX IF NOT EXISTS oauth_refresh_tokens_grant ON oauth_refresh_tokens (grant_id);
