# shellcheck shell=bash
# poll-cycle: the poller's first cycle over 2,000 enabled servers on loopback (a farm of fake
# game servers, bench/monitoring/poll_farm), half of them answering the server-list ping and half
# accepting connections and never answering. ours = answering servers whose status was stored within 5 s of the cycle's
# start, ref = all answering servers, goal 1 (every one). The note gives when the last status
# was stored, the most connections any one server had open at once (goal: 1), and the latencies
# of GET /api/servers under a light steady load (one wrk thread, two connections; each answer
# lists all 2,000 servers, about 300 kB) during the cycle (p99 goal: under 20 ms) and on the same
# server once the cycle is over.
BENCH_TARGETS+=(poll_farm)

POLL_CYCLE_SERVERS=2000

# poll_cycle_wrk OUT: GET /api/servers for BENCH_WRK_DURATION with one thread and two
# connections, no warm-up; prints the result line to OUT.
poll_cycle_wrk() {
  local script="$BENCH_TMP/servers-$RANDOM.lua"
  cat "$ROOT/bench/report.lua" >"$script"
  wrk -t1 -c2 -d"$BENCH_WRK_DURATION" -s "$script" http://127.0.0.1:8080/api/servers >"$1"
}

# poll_cycle_latencies FILE: "p50=.. p99=.. requests/s=.. failed=.. errors=.." from a result file.
poll_cycle_latencies() {
  local line kv out=() requests=0 seconds=1
  line=$(grep '^BENCH ' "$1") || { echo "wrk printed no result: $(cat "$1")" >&2; return 1; }
  for kv in ${line#BENCH }; do
    case $kv in
      requests=*) requests=${kv#*=} ;;
      seconds=*) seconds=${kv#*=} ;;
      p50=* | p99=* | p999=* | failed=* | errors=*) out+=("$kv") ;;
    esac
  done
  echo "${out[*]} rps=$(awk -v r="$requests" -v s="$seconds" 'BEGIN { printf "%.0f", r / s }')"
}

scenario_poll_cycle() {
  local count=$POLL_CYCLE_SERVERS ports="$BENCH_TMP/ports.txt" farm_out="$BENCH_TMP/farm.log"
  local i answering start row stored polled last farm during quiet
  bench_spawn "$farm_out" "$ROOT/build-release/bench/monitoring/poll_farm" "$count" "$ports"
  local farm_pid=$SPAWNED_PID
  for ((i = 0; i < 300; i++)); do
    [ -f "$ports" ] && [ "$(wc -l <"$ports")" -eq "$count" ] && break
    kill -0 "$farm_pid" 2>/dev/null || { cat "$farm_out" >&2; return 1; }
    sleep 0.1
  done
  answering=$(grep -c ' answering$' "$ports")
  awk 'BEGIN { print "INSERT INTO game_servers (name, address) VALUES" }
       { printf "%s(%s, %s)", (NR > 1 ? ",\n" : ""), sprintf("'\''farm-%04d'\''", NR),
                sprintf("'\''127.0.0.1:%s'\''", $1) }
       END { print ";" }' "$ports" >"$BENCH_TMP/seed.sql"
  bench_psql -f "$BENCH_TMP/seed.sql"

  # The first cycle runs as the server starts; the load starts the moment the listener accepts
  # and runs across the silent servers' whole exchange time limit.
  (
    until (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null; do :; done
    poll_cycle_wrk "$BENCH_TMP/during.txt"
  ) &
  local load_pid=$!
  BENCH_PIDS+=("$load_pid")
  bench_server_start
  wait "$load_pid"
  kill -USR1 "$farm_pid"
  sleep 0.5
  farm=$(grep '^accepted=' "$farm_out" | tail -n 1)
  poll_cycle_wrk "$BENCH_TMP/quiet.txt"

  start=$(grep -m 1 '"msg":"Starting server poller..."' "$BENCH_TMP/server.log" |
    sed 's/^{"time":"\([^"]*\)".*/\1/')
  [ -n "$start" ] || { echo "no poller start in the server log" >&2; return 1; }
  row=$(psql -X -A -t -F ' ' "$BENCH_DB_URL" -c "
    SELECT count(*) FILTER (WHERE last_polled_at <= '$start'::timestamptz + interval '5 seconds'),
           count(last_polled_at),
           coalesce(round(extract(epoch FROM max(last_polled_at) - '$start'::timestamptz), 3), -1)
    FROM game_servers")
  read -r stored polled last <<<"$row"
  during=$(poll_cycle_latencies "$BENCH_TMP/during.txt")
  quiet=$(poll_cycle_latencies "$BENCH_TMP/quiet.txt")

  bench_report "$stored" "$answering" 1 servers
  bench_note "last status stored ${last}s after the cycle's start; $polled rows polled of $count" \
    "($answering answering); farm: $farm; GET /api/servers ms during the cycle: $during;" \
    "afterwards: $quiet"
}
