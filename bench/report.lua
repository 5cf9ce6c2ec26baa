-- Appended to every wrk script bench/run uses: one line that bench/lib.sh reads back.
-- Latencies in milliseconds; "failed" counts answers with status 400 or above.
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "BENCH requests=%d failed=%d errors=%d seconds=%.6f p50=%.3f p90=%.3f p99=%.3f p999=%.3f\n",
    summary.requests, e.status, e.connect + e.read + e.write + e.timeout,
    summary.duration / 1e6,
    latency:percentile(50) / 1000, latency:percentile(90) / 1000,
    latency:percentile(99) / 1000, latency:percentile(99.9) / 1000))
end
