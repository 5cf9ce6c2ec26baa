# shellcheck shell=bash
# zip-import: a plain archive of 1 GiB in 5,000 files imported into an empty store, against
# `unzip -p archive | sha1sum` over the same archive (both from a warm page cache). Speed is
# content bytes per second; the note gives the import's peak memory beside its allowance of
# 64 MiB plus the largest file.
BENCH_TARGETS+=(import_bench)

scenario_zip_import() {
  local archive="$BENCH_TMP/pack.zip" store="$BENCH_TMP/store" start end line bytes seconds
  local ref_seconds rss largest kv
  python3 "$ROOT/bench/importer/make_archive.py" "$archive" $((1 << 30)) 5000
  cat "$archive" >/dev/null

  start=$(date +%s.%N)
  unzip -p "$archive" | sha1sum >/dev/null
  end=$(date +%s.%N)
  ref_seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')

  mkdir -p "$store"
  line=$("$ROOT/build-release/bench/importer/import_bench" "$archive" "$store")
  for kv in $line; do
    case $kv in
      bytes=*) bytes=${kv#*=} ;;
      seconds=*) seconds=${kv#*=} ;;
      maxrss_kib=*) rss=${kv#*=} ;;
      largest=*) largest=${kv#*=} ;;
    esac
  done
  bench_report "$(awk -v b="$bytes" -v s="$seconds" 'BEGIN { print b / s / 1e6 }')" \
    "$(awk -v b="$bytes" -v s="$ref_seconds" 'BEGIN { print b / s / 1e6 }')" 0.5 MB/s
  bench_note "peak memory $((rss / 1024)) MiB, allowance $((64 + largest / 1048576)) MiB; $line"
}
