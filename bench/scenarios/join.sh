# shellcheck shell=bash
# join: POST /sessionserver/session/minecraft/join with a valid token, among 10,000 players with
# one token each, against pgbench running the join's own query (the token check) with the same
# values on the same database. The join writes one plain-log line per request, which goes to the
# server's log file like the request log. The server's pool gets as many connections as pgbench has
# clients.
scenario_join() {
  local uuid hex token script sql
  bench_psql -c "INSERT INTO users (uuid, username, email, password_hash)
    SELECT gen_random_uuid(), 'player' || i, 'player' || i || '@example.com', 'x'
    FROM generate_series(1, 10000) AS i;
    INSERT INTO profiles (user_id) SELECT id FROM users;
    INSERT INTO access_tokens (user_id, access_token, client_token)
    SELECT id, gen_random_uuid()::text, 'bench' FROM users;
    ANALYZE"
  uuid=$(psql -X -At "$BENCH_DB_URL" -c "SELECT uuid FROM users WHERE username = 'player5000'")
  token=$(psql -X -At "$BENCH_DB_URL" -c "SELECT access_token FROM access_tokens a
    JOIN users u ON a.user_id = u.id WHERE u.username = 'player5000'")
  hex=${uuid//-/}

  sql="$BENCH_TMP/join.sql"
  cat >"$sql" <<SQL
SELECT EXISTS (SELECT 1 FROM access_tokens at JOIN users u ON at.user_id = u.id
  WHERE at.access_token = '$token' AND u.uuid = '$uuid');
SQL
  bench_pgbench "$sql"
  local ref=$PGBENCH_TPS

  bench_server_start DATABASE_URL="$(bench_matched_pool_url)"
  script="$BENCH_TMP/join.lua"
  cat >"$script" <<LUA
wrk.method = "POST"
wrk.body = '{"accessToken":"$token","selectedProfile":"$hex","serverId":"-5b3c9a7e2f"}'
wrk.headers["Content-Type"] = "application/json"
LUA
  local status
  status=$(curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
    -d "{\"accessToken\":\"$token\",\"selectedProfile\":\"$hex\",\"serverId\":\"x\"}" \
    http://127.0.0.1:8080/sessionserver/session/minecraft/join)
  [ "$status" = 204 ] || { echo "join answered $status, not 204" >&2; return 1; }

  BENCH_WRK_SCRIPT=$script bench_wrk http://127.0.0.1:8080/sessionserver/session/minecraft/join
  [ "$WRK_FAILED" -eq 0 ] || { echo "$WRK_FAILED joins failed" >&2; return 1; }
  bench_report "$WRK_RPS" "$ref" 0.5 req/s
  bench_note "latency ms: p50=$WRK_P50 p90=$WRK_P90 p99=$WRK_P99 p99.9=$WRK_P999 errors=$WRK_ERRORS;" \
    "pgbench $ref tps with ${BENCH_PG_CLIENTS:-64} clients"
}
