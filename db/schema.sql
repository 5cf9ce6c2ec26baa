-- The service's tables. The service never creates or alters tables: load this file into an
-- empty database before the first start. A database made from an earlier version of this file is
-- brought up to date by db/migrate, which applies the files of db/migrations/ that it lacks; this
-- file already holds what they add, and says so in schema_migrations at its end.

CREATE TABLE users (
    id            BIGSERIAL PRIMARY KEY,
    uuid          UUID        NOT NULL,
    username      TEXT        NOT NULL,
    email         TEXT        NOT NULL,
    password_hash TEXT        NOT NULL,
    role          TEXT        NOT NULL DEFAULT 'user',
    created_at    TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at    TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT users_uuid_key UNIQUE (uuid),
    CONSTRAINT users_username_key UNIQUE (username),
    CONSTRAINT users_email_key UNIQUE (email)
);

CREATE TABLE profiles (
    id         BIGSERIAL PRIMARY KEY,
    user_id    BIGINT      NOT NULL REFERENCES users (id),
    skin_hash  TEXT,
    cape_hash  TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    -- The arm width the skin is drawn for: 'slim', or NULL for the classic one. Last, where the
    -- migration that added it put it.
    skin_model TEXT CHECK (skin_model IN ('slim')),
    CONSTRAINT profiles_user_id_key UNIQUE (user_id)
);

CREATE TABLE access_tokens (
    id           BIGSERIAL PRIMARY KEY,
    user_id      BIGINT      NOT NULL REFERENCES users (id),
    access_token TEXT        NOT NULL,
    client_token TEXT        NOT NULL DEFAULT '',
    created_at   TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX access_tokens_access_token_idx ON access_tokens (access_token);
CREATE INDEX access_tokens_user_id_idx ON access_tokens (user_id);
-- Name lookups by game servers ignore letter case.
CREATE INDEX users_lower_username_idx ON users (lower(username));

-- A player's latest server join, kept for the game server's check that the player joined it. A
-- newer join replaces the row; rows older than the check's window are swept away.
CREATE TABLE session_joins (
    user_id   BIGINT      PRIMARY KEY REFERENCES users (id),
    server_id TEXT        NOT NULL,
    client_ip INET,  -- NULL when the address was unknown
    joined_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX session_joins_joined_at_idx ON session_joins (joined_at);

CREATE TABLE game_servers (
    id                  BIGSERIAL PRIMARY KEY,
    name                TEXT        NOT NULL,
    address             TEXT        NOT NULL,
    is_enabled          BOOLEAN     NOT NULL DEFAULT TRUE,
    status_json         TEXT,
    last_polled_at      TIMESTAMPTZ,
    motd                TEXT,
    player_count        INTEGER,
    max_players         INTEGER,
    version_name        TEXT,
    ping_backend_server BIGINT
);
CREATE INDEX game_servers_enabled_name_idx ON game_servers (name) WHERE is_enabled;

CREATE TABLE modpacks (
    id                BIGSERIAL PRIMARY KEY,
    name              TEXT        NOT NULL,
    display_name      TEXT        NOT NULL,
    minecraft_version TEXT        NOT NULL,
    is_active         BOOLEAN     NOT NULL DEFAULT TRUE,
    created_at        TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at        TIMESTAMPTZ NOT NULL DEFAULT now()
);
-- One active modpack per name: a second active import of a name is refused at its insert, while a
-- name can be imported again once its old row is deactivated.
CREATE UNIQUE INDEX modpacks_active_name_key ON modpacks (name) WHERE is_active;

CREATE TABLE modpack_files (
    id            BIGSERIAL PRIMARY KEY,
    modpack_id    BIGINT NOT NULL REFERENCES modpacks (id),
    relative_path TEXT   NOT NULL,
    file_hash     TEXT   NOT NULL,
    file_size     BIGINT NOT NULL,
    download_url  TEXT   NOT NULL DEFAULT ''
);
CREATE INDEX modpack_files_modpack_id_idx ON modpack_files (modpack_id);
CREATE INDEX modpack_files_file_hash_idx ON modpack_files (file_hash);

-- The files of db/migrations/ whose changes a database holds, by file name.
CREATE TABLE schema_migrations (
    name       TEXT        PRIMARY KEY,
    applied_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
INSERT INTO schema_migrations (name) VALUES ('001_game_sessions.sql');
