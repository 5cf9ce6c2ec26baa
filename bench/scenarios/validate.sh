# shellcheck shell=bash
# validate: POST /authserver/validate with the valid token and client token of one of 10,000
# players, a random one per request, against pgbench running validate's statement for random
# players on the same database (the token computed from the player's number in SQL). The server's
# pool gets as many connections as pgbench has clients.
scenario_validate() {
  local players=10000 sql
  bench_seed_players "$players"

  sql="$BENCH_TMP/validate.sql"
  cat >"$sql" <<SQL
\set i random(1, $players)
SELECT EXISTS (SELECT 1 FROM access_tokens
  WHERE access_token = '10000000-0000-4000-8000-' || lpad(:i::text, 12, '0')
    AND ('bench' = '' OR client_token = 'bench'));
SQL
  bench_pgbench "$sql"
  local ref=$PGBENCH_TPS

  bench_server_start DATABASE_URL="$(bench_matched_pool_url)"
  bench_player_posts /authserver/validate "$players" \
    '{"accessToken":"10000000-0000-4000-8000-%012d","clientToken":"bench"}'
  bench_report "$WRK_RPS" "$ref" 0.5 req/s
  bench_note "latency ms: p50=$WRK_P50 p90=$WRK_P90 p99=$WRK_P99 p99.9=$WRK_P999 errors=$WRK_ERRORS;" \
    "pgbench $ref tps with ${BENCH_PG_CLIENTS:-64} clients"
}
