-- The progress of modpack imports, kept for any instance to answer, and since when each game
-- server has answered its polls or stayed silent. Only adds: no row of an existing table changes.

ALTER TABLE game_servers ADD COLUMN IF NOT EXISTS online_since TIMESTAMPTZ;
ALTER TABLE game_servers ADD COLUMN IF NOT EXISTS offline_since TIMESTAMPTZ;

CREATE TABLE IF NOT EXISTS import_progress (
    import_id        TEXT        PRIMARY KEY,
    run              BIGINT      NOT NULL,
    seq              BIGINT      NOT NULL,
    state            TEXT        NOT NULL,
    files_stored     BIGINT      NOT NULL DEFAULT 0,
    files_total      BIGINT,
    bytes_downloaded BIGINT      NOT NULL DEFAULT 0,
    message          TEXT,
    updated_at       TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS import_progress_updated_at_idx ON import_progress (updated_at);
