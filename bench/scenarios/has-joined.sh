# shellcheck shell=bash
# has-joined: GET /sessionserver/session/minecraft/hasJoined for one of 10,000 players with a
# skin and a recorded join, a random one per request. Every answer costs one RSA-2048 signature,
# so the reference is what all cores sign at once with nothing else running (`openssl speed
# -multi`), measured in the same run before the load: the ceiling on this machine. The joins are
# dated a day ahead, so that they stay within hasJoined's 30 seconds for any length of run.
scenario_has_joined() {
  local players=10000 script
  bench_rsa_signs
  bench_seed_players "$players"
  bench_psql -c "UPDATE profiles SET skin_hash = '3b2d6c0f8e4a1957b3c2d1e0f9a8b7c6d5e4f3a2';
    INSERT INTO session_joins (user_id, server_id, client_ip, joined_at)
    SELECT id, '-5b3c9a7e2f', '127.0.0.1', now() + interval '1 day' FROM users;
    ANALYZE"

  bench_server_start
  curl -sf -o /dev/null \
    "http://127.0.0.1:8080/sessionserver/session/minecraft/hasJoined?username=player42&serverId=-5b3c9a7e2f" ||
    { echo "hasJoined does not answer 200" >&2; return 1; }
  script="$BENCH_TMP/has-joined.lua"
  cat >"$script" <<LUA
local threads = 0
function setup(thread) threads = threads + 1; thread:set("id", threads) end
function init() math.randomseed(os.time() * 131 + id) end
function request()
  return wrk.format("GET", string.format(
    "/sessionserver/session/minecraft/hasJoined?username=player%d&serverId=-5b3c9a7e2f", math.random(1, $players)))
end
LUA
  BENCH_WRK_SCRIPT=$script bench_wrk http://127.0.0.1:8080/
  [ "$WRK_FAILED" -eq 0 ] || { echo "$WRK_FAILED hasJoined requests failed" >&2; return 1; }
  bench_report "$WRK_RPS" "$RSA_SIGNS_ALL" 0.7 req/s
  bench_note "latency ms: p50=$WRK_P50 p90=$WRK_P90 p99=$WRK_P99 p99.9=$WRK_P999 errors=$WRK_ERRORS;" \
    "openssl speed rsa2048: $RSA_SIGNS_ONE signs/s on one core, all $(nproc) cores at once $RSA_SIGNS_ALL"
}
