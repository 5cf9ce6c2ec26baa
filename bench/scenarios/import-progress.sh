# shellcheck shell=bash
# import-progress: POST /api/admin/modpacks/import?importId=... of a plain archive of 256 MiB in
# 5,000 files while a client asks for its progress every 0.7 s (as the web page does), against the
# same import without an id, in the same run on the same server. Speed is content bytes per
# second, the best of four rounds each, alternating (single rounds vary by a fifth on a shared
# host); the note gives the writes the progress took.

# import_progress_once ARCHIVE QUERY: one import into an emptied store; prints its seconds.
import_progress_once() {
  local archive=$1 query=$2 token start end status runs
  token=$(modpack_admin_token)
  runs=$(grep -c 'Janitor: Cleanup complete' "$BENCH_TMP/server.log" || true)
  bench_psql -c "TRUNCATE modpacks, modpack_files"
  find "$BENCH_TMP/modpacks" -mindepth 1 -delete
  start=$(date +%s.%N)
  status=$(curl -s -o "$BENCH_TMP/answer" -w '%{http_code}' -H "Authorization: Bearer $token" \
    -F importerType=simple -F importMethod=file -F name=bench -F displayName=Bench \
    -F mcVersion=1.20.1 -F "file=@$archive;type=application/zip" \
    "http://127.0.0.1:8080/api/admin/modpacks/import$query")
  end=$(date +%s.%N)
  [ "$status" = 201 ] || { echo "the import answered $status: $(cat "$BENCH_TMP/answer")" >&2; return 1; }
  # The janitor run the import started is over before the next round empties the store.
  while [ "$(grep -c 'Janitor: Cleanup complete' "$BENCH_TMP/server.log" || true)" -le "$runs" ]; do
    sleep 0.05
  done
  awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}

scenario_import_progress() {
  local archive="$BENCH_TMP/pack.zip" bytes token poller ours ref s i seq
  python3 "$ROOT/bench/importer/make_archive.py" "$archive" $((256 << 20)) 5000
  bytes=$(python3 -c '
import sys, zipfile
print(sum(i.file_size for i in zipfile.ZipFile(sys.argv[1]).infolist() if not i.is_dir()))' "$archive")
  cat "$archive" >/dev/null

  bench_server_start
  token=$(modpack_admin_token)
  # The page's questions, all along.
  (
    while :; do
      curl -s -o /dev/null -H "Authorization: Bearer $token" \
        http://127.0.0.1:8080/api/admin/modpacks/import/bench-import || true
      sleep 0.7
    done
  ) &
  poller=$!
  BENCH_PIDS+=("$poller")
  ours=999999 ref=999999
  for i in 1 2 3 4; do
    s=$(import_progress_once "$archive" "") || return 1
    ref=$(awk -v a="$ref" -v b="$s" 'BEGIN { print (b < a ? b : a) }')
    s=$(import_progress_once "$archive" "?importId=bench-import") || return 1
    ours=$(awk -v a="$ours" -v b="$s" 'BEGIN { print (b < a ? b : a) }')
  done
  kill "$poller" 2>/dev/null || true
  seq=$(psql -X -tA "$BENCH_DB_URL" -c "SELECT seq FROM import_progress WHERE import_id = 'bench-import'")

  bench_report "$(awk -v b="$bytes" -v s="$ours" 'BEGIN { print b / s / 1e6 }')" \
    "$(awk -v b="$bytes" -v s="$ref" 'BEGIN { print b / s / 1e6 }')" 0.95 MB/s
  bench_note "with progress ${ours}s, without ${ref}s; the last tracked import wrote its row" \
    "$((seq + 1)) times for 5000 files"
}
