# shellcheck shell=bash
# validate: POST /authserver/validate with the valid token and client token of one of 10,000
# players, a random one per request, against pgbench running validate's statement for random
# players on the same database (the token computed from the player's number in SQL). The server's
# pool gets as many connections as pgbench has clients.
scenario_validate() {
  local players=10000 script sql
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
  script="$BENCH_TMP/validate.lua"
  cat >"$script" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
local threads = 0
function setup(thread) threads = threads + 1; thread:set("id", threads) end
function init() math.randomseed(os.time() * 131 + id) end
function request()
  return wrk.format(nil, nil, nil, string.format(
    '{"accessToken":"10000000-0000-4000-8000-%012d","clientToken":"bench"}', math.random(1, $players)))
end
LUA
  local status
  status=$(curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
    -d '{"accessToken":"10000000-0000-4000-8000-000000000042","clientToken":"bench"}' \
    http://127.0.0.1:8080/authserver/validate)
  [ "$status" = 204 ] || { echo "validate answered $status, not 204" >&2; return 1; }

  BENCH_WRK_SCRIPT=$script bench_wrk http://127.0.0.1:8080/authserver/validate
  [ "$WRK_FAILED" -eq 0 ] || { echo "$WRK_FAILED validations failed" >&2; return 1; }
  bench_report "$WRK_RPS" "$ref" 0.5 req/s
  bench_note "latency ms: p50=$WRK_P50 p90=$WRK_P90 p99=$WRK_P99 p99.9=$WRK_P999 errors=$WRK_ERRORS;" \
    "pgbench $ref tps with ${BENCH_PG_CLIENTS:-64} clients"
}
