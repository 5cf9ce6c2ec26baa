-- Server joins for the game servers' check, the slim skin model, and case-insensitive name
-- lookups. Only adds: no row of an existing table changes.

ALTER TABLE profiles ADD COLUMN IF NOT EXISTS skin_model TEXT CHECK (skin_model IN ('slim'));

CREATE INDEX IF NOT EXISTS users_lower_username_idx ON users (lower(username));

CREATE TABLE IF NOT EXISTS session_joins (
    user_id   BIGINT      PRIMARY KEY REFERENCES users (id),
    server_id TEXT        NOT NULL,
    client_ip INET,  -- NULL when the address was unknown
    joined_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS session_joins_joined_at_idx ON session_joins (joined_at);
