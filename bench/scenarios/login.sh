# shellcheck shell=bash
# login: wrk on POST /api/login with a correct password keeps the CPU pool busy with cost-12
# bcrypt comparisons, while a second wrk measures GET /health. The reference is what the cores
# could do at best: cores divided by the time of one cost-12 comparison, measured by
# bcrypt_bench in the same run before the load. The note gives the health latencies (p99 should
# stay under 10 ms: bcrypt never runs on an I/O thread), the login latencies, and what bare
# bcrypt reaches with every core hashing at once, which on shared or virtual cores falls short
# of the cores-times-one figure: logins against it show the server's own overhead.
BENCH_TARGETS+=(bcrypt_bench)

scenario_login() {
  local password="bench password" line hash seconds parallel cores ref script login_out
  local duration=${BENCH_WRK_DURATION%s} warmup=${BENCH_WRK_WARMUP%s}
  cores=$(nproc)
  line=$("$ROOT/build-release/bench/accounts/bcrypt_bench" "$password" 7 "$cores")
  for kv in $line; do
    case $kv in
      hash=*) hash=${kv#*=} ;;
      seconds=*) seconds=${kv#*=} ;;
      parallel=*) parallel=${kv#*=} ;;
    esac
  done
  ref=$(awk -v c="$cores" -v s="$seconds" 'BEGIN { print c / s }')
  bench_psql -c "INSERT INTO users (uuid, username, email, password_hash) VALUES
    (gen_random_uuid(), 'bench_user', 'bench@example.com', '$hash');
    INSERT INTO profiles (user_id) SELECT id FROM users"

  bench_server_start

  script="$BENCH_TMP/login.lua"
  cat >"$script" <<LUA
wrk.method = "POST"
wrk.body = '{"login":"bench_user","password":"$password"}'
wrk.headers["Content-Type"] = "application/json"
LUA
  cat "$ROOT/bench/report.lua" >>"$script"
  # Enough logins in flight to keep every CPU thread busy, few enough that each is answered
  # well within wrk's time-out. It runs across the whole health measurement.
  login_out="$BENCH_TMP/login-wrk.txt"
  wrk -t2 -c$((4 * cores)) --timeout 30s -d$((2 * warmup + duration + 2))s -s "$script" \
    http://127.0.0.1:8080/api/login >"$login_out" &
  local login_pid=$!
  BENCH_PIDS+=("$login_pid")
  sleep "$warmup"

  # A latency probe rather than a second flood: a few connections, so that it does not take
  # from the logins the cores it is meant to watch.
  BENCH_WRK_CONNECTIONS=4 BENCH_WRK_THREADS=1 bench_wrk http://127.0.0.1:8080/health
  local health="p50=$WRK_P50 p90=$WRK_P90 p99=$WRK_P99 p99.9=$WRK_P999 failed=$WRK_FAILED errors=$WRK_ERRORS"
  wait "$login_pid"

  local kv requests=0 failed=0 errors=0 secs=1 lp50 lp99
  line=$(grep '^BENCH ' "$login_out") || { echo "login wrk printed no result: $(cat "$login_out")" >&2; return 1; }
  for kv in ${line#BENCH }; do
    case $kv in
      requests=*) requests=${kv#*=} ;;
      failed=*) failed=${kv#*=} ;;
      errors=*) errors=${kv#*=} ;;
      seconds=*) secs=${kv#*=} ;;
      p50=*) lp50=${kv#*=} ;;
      p99=*) lp99=${kv#*=} ;;
    esac
  done
  [ "$failed" -eq 0 ] || { echo "$failed logins failed" >&2; return 1; }
  local ours
  ours=$(awk -v r="$requests" -v s="$secs" 'BEGIN { print r / s }')
  bench_report "$ours" "$ref" 0.8 logins/s
  bench_note "health ms (goal p99 < 10): $health; login ms: p50=$lp50 p99=$lp99 errors=$errors;" \
    "one cost-12 bcrypt ${seconds}s, $cores cores; bare bcrypt on all cores $parallel/s," \
    "logins/that $(awk -v o="$ours" -v p="$parallel" 'BEGIN { printf "%.3f", o / p }')"
}
