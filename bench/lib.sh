# Helpers for bench/scenarios/*.sh, sourced by bench/run after scripts/lib/common.sh.
# shellcheck shell=bash disable=SC2034 # the variables are for the scenarios
#
# A scenario is a file bench/scenarios/NAME.sh defining scenario_NAME (dashes become
# underscores). bench/run calls it in a subshell with a fresh database and these set:
#   BENCH_SCENARIO  the scenario's name
#   BENCH_DB_URL    a connection string to a fresh database with the schema loaded
#   BENCH_TMP       an empty directory for the scenario's files and logs
# and the helpers below: bench_server_start, bench_nginx_start, bench_wrk, bench_psql,
# bench_seed_players, bench_player_posts, bench_pgbench, bench_rsa_signs, bench_report,
# bench_note.
# Every process started through these helpers is stopped when the scenario ends. A scenario
# that needs more than the server (a micro-benchmark binary, say) adds its CMake target to
# BENCH_TARGETS at file level, and a Debian package it needs to PACKAGES.

BENCH_DIR="$LOCAL/bench"
BENCH_SERVER="$ROOT/build-release/server"
BENCH_PIDS=()

# Shared wrk settings; the environment may shorten runs while trying things out.
BENCH_WRK_THREADS=${BENCH_WRK_THREADS:-8}
BENCH_WRK_CONNECTIONS=${BENCH_WRK_CONNECTIONS:-256}
BENCH_WRK_DURATION=${BENCH_WRK_DURATION:-12s}
BENCH_WRK_WARMUP=${BENCH_WRK_WARMUP:-2s}

# bench_spawn LOG CMD...: starts CMD in the background with its output in LOG; sets SPAWNED_PID.
bench_spawn() {
  local out=$1
  shift
  "$@" >"$out" 2>&1 </dev/null &
  SPAWNED_PID=$!
  BENCH_PIDS+=("$SPAWNED_PID")
}

# bench_stop PID: TERM, and KILL when it is still there after 10 s.
bench_stop() { stop_process TERM "$1"; }

bench_stop_all() {
  local pid
  for pid in "${BENCH_PIDS[@]}"; do bench_stop "$pid"; done
  BENCH_PIDS=()
}

# bench_wait_http URL PID LOG: waits up to 30 s until URL answers at all, while PID lives.
bench_wait_http() {
  local url=$1 pid=$2 out=$3 i
  for ((i = 0; i < 300; i++)); do
    curl -s -o /dev/null --max-time 1 "$url" && return 0
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "$url: the process ended before answering; the end of $out:" >&2
      tail -n 20 "$out" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "$url: no answer within 30 s" >&2
  return 1
}

# bench_server_start [NAME=VALUE...]: the release server on :8080 with the bench configuration
# and the given variables on top. Its standard output, the request log, goes to
# $BENCH_TMP/server.log. Returns when /health answers; sets SERVER_PID.
bench_server_start() {
  local out="$BENCH_TMP/server.log"
  port_in_use 8080 && { echo "port 8080 is taken" >&2; return 1; }
  mkdir -p "$BENCH_TMP/textures" "$BENCH_TMP/modpacks"
  # Exported in a subshell rather than named on a command line, where ps would show the secret.
  (
    export DATABASE_URL="$BENCH_DB_URL"
    export RSA_PRIVATE_KEY_PATH="$BENCH_DIR/signing.pem"
    JWT_SECRET_KEY=$(cat "$BENCH_DIR/jwt_secret")
    export JWT_SECRET_KEY
    export TEXTURES_STORAGE_PATH="$BENCH_TMP/textures"
    export MODPACKS_STORAGE_PATH="$BENCH_TMP/modpacks"
    export APP_DOMAIN=localhost:8080
    for kv in "$@"; do export "${kv?}"; done
    exec "$BENCH_SERVER"
  ) >"$out" 2>"$BENCH_TMP/server.err" </dev/null &
  SERVER_PID=$!
  BENCH_PIDS+=("$SERVER_PID")
  bench_wait_http http://127.0.0.1:8080/health "$SERVER_PID" "$BENCH_TMP/server.err"
}

# bench_matched_pool_url: the scenario's database URL with the server's pool as large as
# pgbench's client count, for scenarios whose reference is pgbench: both sides then get the same
# number of database connections. (The service's default pool, max(4, cores), is the right size
# for a database on another machine, not for a race against pgbench on this one.)
bench_matched_pool_url() {
  echo "$BENCH_DB_URL&pool_max_conns=${BENCH_PG_CLIENTS:-64}"
}

# bench_nginx_start DIRECTIVES: nginx from Debian's package on a free loopback port, with
# DIRECTIVES inside its server block. Logs each request to a file, as the server does, and
# keeps connections open as long as wrk wants. Sets NGINX_PORT and NGINX_PID.
bench_nginx_start() {
  local dir="$BENCH_TMP/nginx"
  mkdir -p "$dir"
  NGINX_PORT=$(free_port)
  cat >"$dir/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 8192; }
http {
  access_log $dir/access.log;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  keepalive_requests 1000000;
  keepalive_timeout 75s;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location = /.bench-ready { access_log off; return 204; }
    $1
  }
}
EOF
  bench_spawn "$dir/stderr.log" nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log"
  NGINX_PID=$SPAWNED_PID
  bench_wait_http "http://127.0.0.1:$NGINX_PORT/.bench-ready" "$NGINX_PID" "$dir/error.log"
}

# steal_ticks: the machine's stolen time so far (/proc/stat), in clock ticks: time a virtual
# machine's processors had work but the host ran something else.
steal_ticks() { awk '$1 == "cpu" { print $9; exit }' /proc/stat; }

# bench_wrk URL [WRK_ARG...]: a warm-up, then the measured wrk run with the shared settings.
# BENCH_WRK_SCRIPT may name a Lua request script; the reporting hook is appended to it. Sets
# WRK_RPS (answers below 400 per second), WRK_FAILED (answers of 400 and above), WRK_ERRORS
# (socket errors and time-outs), WRK_P50, WRK_P90, WRK_P99, WRK_P999 (milliseconds) and WRK_STEAL
# (processors the host took away during the measured run, on average; bench_note reports it).
bench_wrk() {
  local url=$1 script="$BENCH_TMP/wrk-$RANDOM.lua" out kv line
  shift
  { [ -n "${BENCH_WRK_SCRIPT:-}" ] && cat "$BENCH_WRK_SCRIPT"; cat "$ROOT/bench/report.lua"; } >"$script"
  local common=(-t"$BENCH_WRK_THREADS" -c"$BENCH_WRK_CONNECTIONS" -s "$script" "$@" "$url")
  wrk -d"$BENCH_WRK_WARMUP" "${common[@]}" >/dev/null
  # BENCH_PERF=1 records where the server spends the measured run, for `perf report -i`.
  local perf=
  if [ -n "${BENCH_PERF:-}" ] && [ -n "${SERVER_PID:-}" ]; then
    perf record -g -o "$BENCH_TMP/perf.data" -p "$SERVER_PID" -- sleep "${BENCH_WRK_DURATION%s}" \
      >/dev/null 2>&1 &
    perf=$!
  fi
  local steal_before
  steal_before=$(steal_ticks)
  out=$(wrk -d"$BENCH_WRK_DURATION" "${common[@]}")
  [ -z "$perf" ] || wait "$perf" || true
  WRK_STEAL=$(awk -v a="$steal_before" -v b="$(steal_ticks)" -v s="${BENCH_WRK_DURATION%s}" \
    -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.1f", (b - a) / hz / s }')
  line=$(grep '^BENCH ' <<<"$out") || { echo "wrk printed no result: $out" >&2; return 1; }
  local requests=0 failed=0 errors=0 seconds=1
  for kv in ${line#BENCH }; do
    case $kv in
      requests=*) requests=${kv#*=} ;;
      failed=*) failed=${kv#*=} ;;
      errors=*) errors=${kv#*=} ;;
      seconds=*) seconds=${kv#*=} ;;
      p50=*) WRK_P50=${kv#*=} ;;
      p90=*) WRK_P90=${kv#*=} ;;
      p99=*) WRK_P99=${kv#*=} ;;
      p999=*) WRK_P999=${kv#*=} ;;
    esac
  done
  WRK_FAILED=$failed
  WRK_ERRORS=$errors
  WRK_RPS=$(awk -v r="$requests" -v f="$failed" -v s="$seconds" 'BEGIN { printf "%.1f", (r - f) / s }')
}

# bench_report OURS REF GOAL UNIT: the result line of the current scenario.
bench_report() {
  awk -v name="$BENCH_SCENARIO" -v ours="$1" -v ref="$2" -v goal="$3" -v unit="$4" 'BEGIN {
    printf "%s ours=%.1f ref=%.1f ratio=%.3f goal=%s unit=%s\n",
      name, ours, ref, (ref > 0 ? ours / ref : 0), goal, unit }'
}

# bench_note TEXT...: the optional free-form second line (latencies, error counts), with the
# stolen processors of the last wrk run, which explain a low figure on a crowded host.
bench_note() {
  local steal=
  [ -z "${WRK_STEAL:-}" ] || steal="; the host took $WRK_STEAL of $(nproc) processors meanwhile"
  printf '  %s %s%s\n' "$BENCH_SCENARIO" "$*" "$steal"
}

# bench_seed_players N: N players player1..playerN, each with a profile and one game token, whose
# ids a wrk or pgbench script can compute from the player's number i (1..N):
#   UUID    00000000-0000-4000-8000-<i in 12 digits>   (32-digit form 00000000000040008000<i>)
#   token   10000000-0000-4000-8000-<i in 12 digits>   with client token "bench"
bench_seed_players() {
  bench_psql -c "INSERT INTO users (uuid, username, email, password_hash)
    SELECT ('00000000-0000-4000-8000-' || lpad(i::text, 12, '0'))::uuid, 'player' || i,
           'player' || i || '@example.com', 'x'
    FROM generate_series(1, $1) AS i;
    INSERT INTO profiles (user_id) SELECT id FROM users;
    INSERT INTO access_tokens (user_id, access_token, client_token)
    SELECT id, '1' || substr(uuid::text, 2), 'bench' FROM users;
    ANALYZE"
}

# bench_player_posts PATH PLAYERS FORMAT: bench_wrk against the server's PATH, every request a
# POST of the JSON body FORMAT for a random one of the first PLAYERS players of
# bench_seed_players (each wrk thread draws its own numbers). FORMAT is a Lua format string whose
# every directive takes the player's number (%012d for the digits of the ids). The request for
# player 42 is tried first and must answer 204; so must every request of the run.
bench_player_posts() {
  local path=$1 players=$2 format=$3 script="$BENCH_TMP/posts-$RANDOM.lua" body status
  cat >"$script" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
local threads = 0
function setup(thread) threads = threads + 1; thread:set("id", threads) end
function init() math.randomseed(os.time() * 131 + id) end
function request()
  local i = math.random(1, $players)
  return wrk.format(nil, nil, nil, string.format('$format', i, i, i, i))
end
LUA
  # awk's printf, like Lua's, leaves the numbers no directive takes.
  body=$(awk -v f="$format" 'BEGIN { printf f, 42, 42, 42, 42 }')
  status=$(curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
    -d "$body" "http://127.0.0.1:8080$path")
  [ "$status" = 204 ] || { echo "$path answered $status, not 204" >&2; return 1; }

  BENCH_WRK_SCRIPT=$script bench_wrk "http://127.0.0.1:8080$path"
  [ "$WRK_FAILED" -eq 0 ] || { echo "$WRK_FAILED requests to $path failed" >&2; return 1; }
}

# bench_rsa_signs: RSA-2048 signatures per second, from `openssl speed`: RSA_SIGNS_ALL with every
# core signing at once and nothing else running (-multi), the ceiling for signed answers on this
# machine; RSA_SIGNS_ONE on one core.
bench_rsa_signs() {
  local cores line
  cores=$(nproc)
  # Machine-readable line "+F2:<index>:<bits>:<signs/s>:<verifies/s>".
  line=$(openssl speed -seconds 5 -mr rsa2048 2>/dev/null | grep '^+F2:') ||
    { echo "openssl speed printed no RSA result" >&2; return 1; }
  RSA_SIGNS_ONE=$(awk -F: '{ print $4 }' <<<"$line")
  line=$(openssl speed -seconds 5 -multi "$cores" -mr rsa2048 2>/dev/null | grep '^+F2:') ||
    { echo "openssl speed -multi printed no RSA result" >&2; return 1; }
  RSA_SIGNS_ALL=$(awk -F: '{ print $4 }' <<<"$line")
}

# bench_psql [PSQL_ARG...]: psql on the scenario's database, stopping at the first error; for
# seeding (bench_psql -f seed.sql, bench_psql -c "INSERT ...").
bench_psql() {
  psql -q -X -v ON_ERROR_STOP=1 "$BENCH_DB_URL" "$@" >/dev/null
}

# bench_pgbench SQLFILE [PGBENCH_ARG...]: the database ceiling for a query: pgbench runs SQLFILE
# (prepared, BENCH_PG_CLIENTS clients, default 64, on BENCH_WRK_THREADS threads) on the
# scenario's database for BENCH_WRK_DURATION. Sets PGBENCH_TPS.
bench_pgbench() {
  local file=$1 out
  shift
  out=$(pgbench -n -M prepared -f "$file" -c "${BENCH_PG_CLIENTS:-64}" -j "$BENCH_WRK_THREADS" \
    -T "${BENCH_WRK_DURATION%s}" "$@" "$BENCH_DB_URL" 2>&1) || { echo "$out" >&2; return 1; }
  PGBENCH_TPS=$(awk '/^tps = / { printf "%.1f", $3 }' <<<"$out")
  [ -n "$PGBENCH_TPS" ] || { echo "pgbench printed no tps: $out" >&2; return 1; }
}
