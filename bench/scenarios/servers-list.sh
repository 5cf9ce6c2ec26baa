# shellcheck shell=bash
# servers-list: GET /api/servers with 50 enabled servers (and 10 disabled ones) carrying a
# stored status, against pgbench running the repository's statement on the same database. The
# servers' addresses refuse connections, so the poller's pings fail and leave the rows as seeded.
# The server's pool gets as many connections as pgbench has clients.
scenario_servers_list() {
  bench_psql -c "
    INSERT INTO game_servers (name, address, is_enabled, status_json, last_polled_at, motd,
                              player_count, max_players, version_name, ping_backend_server)
    SELECT 'server-' || lpad(i::text, 3, '0'), '127.0.0.1:1', i <= 50,
           '{\"description\":\"A Minecraft server\"}', now(),
           chr(27) || '[1;33mServer ' || i || chr(27) || '[0m ' || chr(27) || '[92monline' || chr(27) || '[0m',
           i % 40, 100, '1.20.2', 5 + i % 20
    FROM generate_series(1, 60) AS i"

  local sql="$BENCH_TMP/servers.sql"
  printf '\n\t\tSELECT id, name, address, is_enabled, last_polled_at, motd,\n\t\tplayer_count, max_players, version_name, ping_backend_server\n\t\tFROM game_servers WHERE is_enabled = TRUE ORDER BY name;\n' >"$sql"
  bench_pgbench "$sql"
  local ref=$PGBENCH_TPS

  bench_server_start DATABASE_URL="$(bench_matched_pool_url)"
  bench_wrk http://127.0.0.1:8080/api/servers
  local ours=$WRK_RPS
  bench_report "$ours" "$ref" 0.5 req/s
  bench_note "latency ms: p50=$WRK_P50 p90=$WRK_P90 p99=$WRK_P99 p99.9=$WRK_P999" \
    "failed=$WRK_FAILED errors=$WRK_ERRORS; pgbench clients=${BENCH_PG_CLIENTS:-64}"
}
