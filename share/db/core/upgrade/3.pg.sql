-- Mail sends and custom documentation. A database that already holds them
-- keeps them as they are.
-- Each mail of a rendering and its recipients. A send goes with its
-- rendering, so content removal and the rendering janitor leave none
-- behind; recipients keep user GUIDs without a key, so removing a user
-- never fails on mail history.
CREATE TABLE IF NOT EXISTS email_sends (
    guid UUID NOT NULL PRIMARY KEY DEFAULT gen_random_uuid(),
    rendering_id BIGINT NOT NULL REFERENCES renderings (id) ON DELETE CASCADE,
    sent_at TIMESTAMP NOT NULL,
    send_source TEXT NOT NULL,
    sender_user_guid UUID,
    success BOOLEAN NOT NULL
);
CREATE INDEX IF NOT EXISTS email_sends_rendering ON email_sends (rendering_id, sent_at);
CREATE TABLE IF NOT EXISTS email_send_recipients (
    email_send_guid UUID NOT NULL REFERENCES email_sends (guid) ON DELETE CASCADE,
    recipient_user_guid UUID NOT NULL
);
CREATE INDEX IF NOT EXISTS email_send_recipients_send ON email_send_recipients (email_send_guid, recipient_user_guid);
-- The administrator's own documentation: at most one row, always id 1, so
-- concurrent writers meet on the key instead of each adding a row.
CREATE TABLE IF NOT EXISTS custom_documentation (
    id BIGINT NOT NULL PRIMARY KEY DEFAULT 1 CHECK (id = 1),
    content TEXT NOT NULL,
    created_time TIMESTAMP NOT NULL
);
