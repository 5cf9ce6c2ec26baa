# shellcheck shell=bash
# profile: GET /sessionserver/session/minecraft/profile/{uuid} for a player with a skin. Every
# answer costs one RSA-2048 signature, so the reference is what the cores could sign at best:
# cores times the signatures per second of one `openssl speed rsa2048` run, measured in the same
# run before the load. The note gives the latencies, the single-core figure and what all cores
# sign at once with nothing else running (`openssl speed -multi`), the ceiling on this machine.
scenario_profile() {
  local uuid=0f8fad5b-d9cb-469f-a165-70867728950e hex=0f8fad5bd9cb469fa16570867728950e
  local cores signs ref line
  cores=$(nproc)
  # Machine-readable line "+F2:<index>:<bits>:<signs/s>:<verifies/s>".
  line=$(openssl speed -seconds 5 -mr rsa2048 2>/dev/null | grep '^+F2:') ||
    { echo "openssl speed printed no RSA result" >&2; return 1; }
  signs=$(awk -F: '{ print $4 }' <<<"$line")
  ref=$(awk -v c="$cores" -v s="$signs" 'BEGIN { print c * s }')
  # What the cores really sign at once, with nothing else running: the ceiling no server on this
  # machine can pass (cores sharing caches, memory and, on a virtual machine, the host's cores).
  local all
  all=$(openssl speed -seconds 5 -multi "$cores" -mr rsa2048 2>/dev/null | grep '^+F2:' |
    awk -F: '{ print $4 }') || { echo "openssl speed -multi printed no RSA result" >&2; return 1; }

  bench_psql -c "INSERT INTO users (uuid, username, email, password_hash) VALUES
    ('$uuid', 'BenchPlayer', 'bench@example.com', 'x');
    INSERT INTO profiles (user_id, skin_hash)
    SELECT id, '3b2d6c0f8e4a1957b3c2d1e0f9a8b7c6d5e4f3a2' FROM users"
  bench_server_start
  curl -sf -o /dev/null "http://127.0.0.1:8080/sessionserver/session/minecraft/profile/$hex" ||
    { echo "the profile does not answer 200" >&2; return 1; }

  bench_wrk "http://127.0.0.1:8080/sessionserver/session/minecraft/profile/$hex"
  [ "$WRK_FAILED" -eq 0 ] || { echo "$WRK_FAILED profile requests failed" >&2; return 1; }
  bench_report "$WRK_RPS" "$ref" 0.7 req/s
  bench_note "latency ms: p50=$WRK_P50 p90=$WRK_P90 p99=$WRK_P99 p99.9=$WRK_P999 errors=$WRK_ERRORS;" \
    "openssl speed rsa2048: $signs signs/s on one core, $cores cores; all cores at once $all signs/s" \
    "(ours/that $(awk -v o="$WRK_RPS" -v a="$all" 'BEGIN { printf "%.3f", o / a }'))"
}
