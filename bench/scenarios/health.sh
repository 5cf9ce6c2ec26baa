# shellcheck shell=bash
# health: GET /health with keep-alive against nginx answering the same two bytes. The server's
# request log goes to a file, and so does nginx's access log.
scenario_health() {
  local ours ref ours_p ref_p
  bench_nginx_start 'location = /health { default_type "text/plain; charset=utf-8"; return 200 "OK"; }'
  bench_wrk "http://127.0.0.1:$NGINX_PORT/health"
  ref=$WRK_RPS
  ref_p="p50=$WRK_P50 p90=$WRK_P90 p99=$WRK_P99 p99.9=$WRK_P999 failed=$WRK_FAILED errors=$WRK_ERRORS"
  bench_stop "$NGINX_PID"

  bench_server_start
  bench_wrk http://127.0.0.1:8080/health
  ours=$WRK_RPS
  ours_p="p50=$WRK_P50 p90=$WRK_P90 p99=$WRK_P99 p99.9=$WRK_P999 failed=$WRK_FAILED errors=$WRK_ERRORS"

  bench_report "$ours" "$ref" 0.8 req/s
  bench_note "latency ms: ours $ours_p; ref $ref_p"
}
