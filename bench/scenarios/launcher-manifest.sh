# shellcheck shell=bash
# launcher-manifest: GET /api/launcher/modpacks/{name}/manifest of a 5,000-file modpack with
# keep-alive, against pgbench running the manifest's file query on the same database. The
# server's pool gets as many connections as pgbench has clients.
scenario_launcher_manifest() {
  local ours ref ours_p sql="$BENCH_TMP/manifest.sql"
  bench_psql -c "INSERT INTO modpacks (name, display_name, minecraft_version)
                 VALUES ('bench', 'Bench', '1.20.1')"
  bench_psql -c "INSERT INTO modpack_files (modpack_id, relative_path, file_hash, file_size)
                 SELECT m.id, 'mods/' || (i / 100) || '/file-' || i || '.jar',
                        encode(sha256(i::text::bytea), 'hex')::char(40), 1000 + i * 37
                 FROM modpacks m, generate_series(1, 5000) i"
  bench_psql -c "ANALYZE"
  cat >"$sql" <<'SQL'
SELECT mf.relative_path, mf.file_hash, mf.file_size FROM modpack_files mf JOIN modpacks m ON mf.modpack_id = m.id WHERE m.name = 'bench' AND m.is_active = TRUE;
SQL
  bench_pgbench "$sql"
  ref=$PGBENCH_TPS

  bench_server_start DATABASE_URL="$(bench_matched_pool_url)"
  bench_wrk http://127.0.0.1:8080/api/launcher/modpacks/bench/manifest
  ours=$WRK_RPS
  ours_p="p50=$WRK_P50 p90=$WRK_P90 p99=$WRK_P99 p99.9=$WRK_P999 failed=$WRK_FAILED errors=$WRK_ERRORS"

  bench_report "$ours" "$ref" 0.5 req/s
  bench_note "latency ms: ours $ours_p; answer $(curl -s http://127.0.0.1:8080/api/launcher/modpacks/bench/manifest | wc -c) bytes"
}
