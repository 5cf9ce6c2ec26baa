# shellcheck shell=bash
# join: POST /sessionserver/session/minecraft/join with valid tokens of 10,000 players, a random
# one per request, against pgbench running the join's own statements (the token check, then the
# join's record for hasJoined) for random players on the same database. pgbench computes each
# player's token and UUID from its number in SQL, which costs nothing next to the statements. The
# join writes one plain-log line per request, which goes to the server's log file like the
# request log. The server's pool gets as many connections as pgbench has clients.
scenario_join() {
  local players=10000 sql
  bench_seed_players "$players"

  sql="$BENCH_TMP/join.sql"
  cat >"$sql" <<SQL
\set i random(1, $players)
SELECT EXISTS (SELECT 1 FROM access_tokens at JOIN users u ON at.user_id = u.id
  WHERE at.access_token = '10000000-0000-4000-8000-' || lpad(:i::text, 12, '0')
    AND u.uuid = ('00000000-0000-4000-8000-' || lpad(:i::text, 12, '0'))::uuid);
INSERT INTO session_joins (user_id, server_id, client_ip, joined_at)
SELECT id, '-5b3c9a7e2f', '127.0.0.1', now() FROM users
WHERE uuid = ('00000000-0000-4000-8000-' || lpad(:i::text, 12, '0'))::uuid
ON CONFLICT (user_id) DO UPDATE
SET server_id = EXCLUDED.server_id, client_ip = EXCLUDED.client_ip, joined_at = EXCLUDED.joined_at;
SQL
  bench_pgbench "$sql"
  local ref=$PGBENCH_TPS

  bench_server_start DATABASE_URL="$(bench_matched_pool_url)"
  bench_player_posts /sessionserver/session/minecraft/join "$players" \
    '{"accessToken":"10000000-0000-4000-8000-%012d","selectedProfile":"00000000000040008000%012d","serverId":"-5b3c9a7e2f"}'
  local recorded
  recorded=$(psql -X -At "$BENCH_DB_URL" -c "SELECT count(*) FROM session_joins")
  bench_report "$WRK_RPS" "$ref" 0.5 req/s
  bench_note "latency ms: p50=$WRK_P50 p90=$WRK_P90 p99=$WRK_P99 p99.9=$WRK_P999 errors=$WRK_ERRORS;" \
    "pgbench $ref tps with ${BENCH_PG_CLIENTS:-64} clients; $recorded players with a recorded join"
}
