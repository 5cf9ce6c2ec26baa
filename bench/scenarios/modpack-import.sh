# shellcheck shell=bash
# modpack-import: POST /api/admin/modpacks/import of a plain archive of 1 GiB in 5,000 files, end to
# end (the upload streamed over loopback into the temporary archive, every file stored in an empty
# store, the rows written), against `unzip -p archive | sha1sum` over the same archive, both from a
# warm page cache. Speed is content bytes per second; the note gives the server's peak memory
# beside the allowance of 64 MiB plus the largest file.

modpack_b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }

# modpack_admin_token: an HS256 web access token with the administrator role under the bench
# secret, valid for an hour.
modpack_admin_token() {
  local header payload sig
  header=$(printf '{"alg":"HS256","typ":"JWT"}' | modpack_b64url)
  payload=$(printf '{"exp":%d,"role":"admin","user_id":1}' $(($(date +%s) + 3600)) | modpack_b64url)
  sig=$(printf '%s.%s' "$header" "$payload" |
    openssl dgst -sha256 -hmac "$(cat "$BENCH_DIR/jwt_secret")" -binary | modpack_b64url)
  printf '%s.%s.%s' "$header" "$payload" "$sig"
}

scenario_modpack_import() {
  local archive="$BENCH_TMP/pack.zip" start end ref_seconds seconds bytes largest status token
  local hwm_start hwm_peak
  python3 "$ROOT/bench/importer/make_archive.py" "$archive" $((1 << 30)) 5000
  read -r bytes largest < <(python3 -c '
import sys, zipfile
sizes = [i.file_size for i in zipfile.ZipFile(sys.argv[1]).infolist() if not i.is_dir()]
print(sum(sizes), max(sizes))' "$archive")
  cat "$archive" >/dev/null

  start=$(date +%s.%N)
  unzip -p "$archive" | sha1sum >/dev/null
  end=$(date +%s.%N)
  ref_seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')

  bench_server_start
  token=$(modpack_admin_token)
  hwm_start=$(awk '/^VmHWM:/ { print $2 }' "/proc/$SERVER_PID/status")
  start=$(date +%s.%N)
  status=$(curl -s -o "$BENCH_TMP/answer" -w '%{http_code}' -H "Authorization: Bearer $token" \
    -F importerType=simple -F importMethod=file -F name=bench -F displayName=Bench \
    -F mcVersion=1.20.1 -F "file=@$archive;type=application/zip" \
    http://127.0.0.1:8080/api/admin/modpacks/import)
  end=$(date +%s.%N)
  hwm_peak=$(awk '/^VmHWM:/ { print $2 }' "/proc/$SERVER_PID/status")
  [ "$status" = 201 ] || { echo "the import answered $status: $(cat "$BENCH_TMP/answer")" >&2; return 1; }
  seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')

  bench_report "$(awk -v b="$bytes" -v s="$seconds" 'BEGIN { print b / s / 1e6 }')" \
    "$(awk -v b="$bytes" -v s="$ref_seconds" 'BEGIN { print b / s / 1e6 }')" 0.5 MB/s
  bench_note "peak memory $((hwm_peak / 1024)) MiB (at start $((hwm_start / 1024)) MiB)," \
    "allowance $((64 + largest / 1048576)) MiB; ${seconds}s against ${ref_seconds}s;" \
    "answer: $(cat "$BENCH_TMP/answer")"
}
