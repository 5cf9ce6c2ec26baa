# shellcheck shell=bash
# stalled: GET /health with keep-alive while 10,000 clients hold connections open, sending nothing
# or a header that never ends (bench/stalled_clients.py, which opens again whatever the server
# closes), against the same server with none of them, in the same run. The note gives both
# latencies, what the stalled clients' own probes saw (/health on new and kept-alive connections,
# logins), the server's memory per stalled connection, and a second round with the server's
# descriptor limit at 4096, where its connection cap (3072) is below the stalled clients and the
# longest waiting are closed to make room.
BENCH_TARGETS+=(bcrypt_bench)

# stalled_round NAME: holds the stalled clients while wrk measures; sets STALLED_LINE.
stalled_round() {
  local name=$1 out="$BENCH_TMP/stalled-$1.txt" ready="$BENCH_TMP/stalled-$1.ready" i
  local duration=${BENCH_WRK_DURATION%s} warmup=${BENCH_WRK_WARMUP%s}
  python3 "$ROOT/bench/stalled_clients.py" --clients 10000 --seconds $((warmup + duration + 6)) \
    --login "bench_user:$STALLED_PASSWORD" --pid "$SERVER_PID" --ready "$ready" >"$out" 2>&1 &
  local holder=$!
  BENCH_PIDS+=("$holder")
  for ((i = 0; i < 900; i++)); do
    [ -s "$ready" ] && break
    sleep 0.1
  done
  [ -s "$ready" ] || { echo "$name: the stalled clients could not connect: $(cat "$out")" >&2; return 1; }
  bench_wrk http://127.0.0.1:8080/health
  wait "$holder" || { echo "$name: the stalled clients failed: $(cat "$out")" >&2; return 1; }
  STALLED_LINE=$(grep '^STALLED ' "$out") || { echo "$name: no summary: $(cat "$out")" >&2; return 1; }
  STALLED_LINE=${STALLED_LINE#STALLED }
}

scenario_stalled() {
  STALLED_PASSWORD="bench password"
  local line hash kv ref ref_p ours ours_p capped capped_p
  line=$("$ROOT/build-release/bench/accounts/bcrypt_bench" "$STALLED_PASSWORD" 1 1)
  for kv in $line; do
    case $kv in hash=*) hash=${kv#*=} ;; esac
  done
  bench_psql -c "INSERT INTO users (uuid, username, email, password_hash) VALUES
    (gen_random_uuid(), 'bench_user', 'bench@example.com', '$hash');
    INSERT INTO profiles (user_id) SELECT id FROM users"

  bench_server_start
  bench_wrk http://127.0.0.1:8080/health
  ref=$WRK_RPS
  ref_p="p50=$WRK_P50 p99=$WRK_P99 failed=$WRK_FAILED errors=$WRK_ERRORS"
  stalled_round open
  ours=$WRK_RPS
  ours_p="p50=$WRK_P50 p99=$WRK_P99 failed=$WRK_FAILED errors=$WRK_ERRORS"
  local open_line=$STALLED_LINE
  bench_stop "$SERVER_PID"

  # The same server with a hard descriptor limit of 4096 (the scenario runs in a subshell, so the
  # binary's name changes for it alone).
  BENCH_SERVER="$BENCH_TMP/capped-server"
  printf '#!/bin/sh\nexec prlimit --nofile=4096:4096 %q\n' "$ROOT/build-release/server" >"$BENCH_SERVER"
  chmod +x "$BENCH_SERVER"
  bench_server_start
  stalled_round capped
  capped=$WRK_RPS
  capped_p="p50=$WRK_P50 p99=$WRK_P99 failed=$WRK_FAILED errors=$WRK_ERRORS"

  bench_report "$ours" "$ref" 0.8 req/s
  bench_note "health ms with the stalled clients: $ours_p; without: $ref_p;" \
    "stalled clients' probes: $open_line;" \
    "at a cap of 3072: health $capped req/s $capped_p; probes: $STALLED_LINE"
}
