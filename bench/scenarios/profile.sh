# shellcheck shell=bash
# profile: GET /sessionserver/session/minecraft/profile/{uuid} for a player with a skin. Every
# answer costs one RSA-2048 signature, so the reference is what all cores sign at once with
# nothing else running (`openssl speed -multi`), measured in the same run before the load: the
# ceiling on this machine (cores sharing caches, memory and, on a virtual machine, the host's
# cores). The note gives the latencies and the single-core figure.
scenario_profile() {
  local uuid=0f8fad5b-d9cb-469f-a165-70867728950e hex=0f8fad5bd9cb469fa16570867728950e
  bench_rsa_signs

  bench_psql -c "INSERT INTO users (uuid, username, email, password_hash) VALUES
    ('$uuid', 'BenchPlayer', 'bench@example.com', 'x');
    INSERT INTO profiles (user_id, skin_hash)
    SELECT id, '3b2d6c0f8e4a1957b3c2d1e0f9a8b7c6d5e4f3a2' FROM users"
  bench_server_start
  curl -sf -o /dev/null "http://127.0.0.1:8080/sessionserver/session/minecraft/profile/$hex" ||
    { echo "the profile does not answer 200" >&2; return 1; }

  bench_wrk "http://127.0.0.1:8080/sessionserver/session/minecraft/profile/$hex"
  [ "$WRK_FAILED" -eq 0 ] || { echo "$WRK_FAILED profile requests failed" >&2; return 1; }
  bench_report "$WRK_RPS" "$RSA_SIGNS_ALL" 0.7 req/s
  bench_note "latency ms: p50=$WRK_P50 p90=$WRK_P90 p99=$WRK_P99 p99.9=$WRK_P999 errors=$WRK_ERRORS;" \
    "openssl speed rsa2048: $RSA_SIGNS_ONE signs/s on one core, all $(nproc) cores at once $RSA_SIGNS_ALL" \
    "(cores times one core: $(awk -v c="$(nproc)" -v s="$RSA_SIGNS_ONE" 'BEGIN { print c * s }'))"
}
