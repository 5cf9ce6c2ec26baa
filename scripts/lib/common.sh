# Shared by scripts/run, scripts/test and bench/run. Source it; it defines functions only.
# shellcheck shell=bash disable=SC2034 # the variables are for the scripts that source it

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
LOCAL="$ROOT/.local"
PG_BIN=/usr/lib/postgresql/15/bin

# Debian packages the build, the tests and the local cluster need.
PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libpq-dev libssl-dev libcrypt-dev libre2-dev libzip-dev libcurl4-openssl-dev libc-ares-dev libicu-dev
  zlib1g-dev libjpeg62-turbo-dev tzdata
  libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  postgresql-15 postgresql-client-15 openssl curl python3 nodejs npm zip unzip wrk nginx
  socat iproute2 util-linux
)

# Only for the browser tests (scripts/test) and the web-home benchmark: Debian's chromium, which
# playwright-core drives (it never downloads a browser of its own).
BROWSER_PACKAGES=(chromium)

# Only for scripts/fuzz: clang 19 (the first in bookworm that takes libstdc++ 12's <expected>),
# its sanitizer and libFuzzer runtimes, and llvm-symbolizer for readable reports.
FUZZ_PACKAGES=(clang-19 libclang-rt-19-dev llvm-19)

# Packages that count as present when their command is, whoever installed it: a Node.js from
# another source bundles npm and conflicts with Debian's npm package.
declare -A PACKAGE_COMMANDS=([nodejs]=node [npm]=npm)

log() { printf '==> %s\n' "$*" >&2; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

# ensure_packages: installs the missing ones as root; otherwise says how and stops.
ensure_packages() {
  local missing=() p
  for p in "${PACKAGES[@]}"; do
    if [ -n "${PACKAGE_COMMANDS[$p]:-}" ] && command -v "${PACKAGE_COMMANDS[$p]}" >/dev/null; then
      continue
    fi
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages. Install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  log "installing ${missing[*]}"
  # A fresh machine may have no package lists yet: update only when the first try fails.
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null ||
    { DEBIAN_FRONTEND=noninteractive apt-get update -q >/dev/null &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null; }
}

# npm_ensure DIR: installs DIR's npm packages exactly as its lock file says (npm ci) when they
# are missing or older than package.json or the lock. Packages that would download a browser of
# their own are told not to: the tests drive Debian's chromium.
npm_ensure() {
  local dir=$1 stamp="$1/node_modules/.package-lock.json"
  [ -f "$dir/package-lock.json" ] || return 0
  if [ -f "$stamp" ] && [ "$stamp" -nt "$dir/package-lock.json" ] && [ "$stamp" -nt "$dir/package.json" ]; then
    return 0
  fi
  log "installing the npm packages of ${dir#"$ROOT"/}"
  (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 PUPPETEER_SKIP_DOWNLOAD=1 \
    npm ci --no-audit --no-fund --loglevel=error </dev/null >/dev/null)
}

# The built web front end, which nginx serves at /.
WEB_OUT="$LOCAL/web"

# web_build: builds web/ into .local/web (web/build.mjs) when anything under web/ changed since
# the last build; installs its npm packages first when needed.
web_build() {
  local stamp="$LOCAL/web.built"
  npm_ensure "$ROOT/web"
  if [ -f "$stamp" ] && [ -f "$WEB_OUT/index.html" ] &&
    [ -z "$(find "$ROOT/web" -path "$ROOT/web/node_modules" -prune -o -newer "$stamp" -print -quit)" ]; then
    return 0
  fi
  log "building the web front end into .local/web"
  mkdir -p "$LOCAL"
  # Sources changed during the build are seen by the next one.
  touch "$stamp.new"
  node "$ROOT/web/build.mjs" --outdir "$WEB_OUT" >/dev/null || { rm -f "$stamp.new"; return 1; }
  mv "$stamp.new" "$stamp"
}

# Parallel compile jobs: one per core, but no more than one per 2 GiB of available memory, since
# the Asio/Beast translation units take over a gigabyte each.
build_jobs() {
  local cores mem_gib
  cores=$(nproc)
  mem_gib=$(awk '/^MemAvailable:/ { print int($2 / 1048576) }' /proc/meminfo)
  local jobs=$(( mem_gib / 2 ))
  [ "$jobs" -gt "$cores" ] && jobs=$cores
  [ "$jobs" -lt 1 ] && jobs=1
  echo "$jobs"
}

# build DIR [CMAKE_ARG...] [-- TARGET...]: configures DIR once, then builds the targets
# (everything when none are named).
build() {
  local dir=$1 args=() targets=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do args+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  targets=("$@")
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$ROOT" -B "$dir" -G Ninja "${args[@]}" >/dev/null
  fi
  if [ ${#targets[@]} -gt 0 ]; then
    cmake --build "$dir" --target "${targets[@]}" -- -j"$(build_jobs)"
  else
    cmake --build "$dir" -- -j"$(build_jobs)"
  fi
}

# ensure_rsa_key PATH: an RSA 2048 signing key (PKCS#8 PEM, mode 0600), made once.
ensure_rsa_key() {
  local path=$1
  [ -s "$path" ] && return 0
  mkdir -p "$(dirname "$path")"
  chmod 700 "$(dirname "$path")"
  (umask 077 && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$path.tmp" 2>/dev/null)
  mv "$path.tmp" "$path"
}

# ensure_secret PATH: a random 256-bit secret in hex (mode 0600), made once.
ensure_secret() {
  local path=$1
  [ -s "$path" ] && return 0
  mkdir -p "$(dirname "$path")"
  (umask 077 && openssl rand -hex 32 >"$path.tmp")
  mv "$path.tmp" "$path"
}

# free_port: a TCP port on loopback that nothing listens on right now.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# port_in_use PORT: true when something accepts connections on loopback PORT.
port_in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# The cluster runs as the postgres user when we are root (initdb refuses root).
as_pg_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

pg_superuser() {
  if [ "$(id -u)" -eq 0 ]; then echo postgres; else id -un; fi
}

# cluster_dir DIR: where the cluster under DIR really lives. As root, when the postgres user
# cannot reach DIR (a checkout under /root, say), DIR becomes a link into /var/tmp.
cluster_dir() {
  local dir=$1 alt
  # A link whose target was cleaned away is made anew.
  if [ -L "$dir" ] && [ ! -e "$dir" ]; then rm -f "$dir"; fi
  if [ ! -e "$dir" ]; then
    mkdir -p "$dir"
    if [ "$(id -u)" -eq 0 ]; then
      chown postgres:postgres "$dir"
      if ! runuser -u postgres -- test -w "$dir"; then
        alt="/var/tmp/platform-pg-$(printf '%s' "$dir" | sha1sum | cut -c1-12)"
        rmdir "$dir"
        mkdir -p "$alt"
        chown postgres:postgres "$alt"
        ln -s "$alt" "$dir"
      fi
    fi
  fi
  readlink -f "$dir"
}

# A postmaster.pid left by a crashed run or a restarted machine may name a PID that another
# process now has, and postgres then refuses to start. A live postmaster's working directory is
# its data directory; anything else means the file is stale.
cluster_clear_stale_pid() {
  local dir=$1 pid
  [ -f "$dir/data/postmaster.pid" ] || return 0
  pid=$(head -n 1 "$dir/data/postmaster.pid")
  if [ -n "$pid" ] && [ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" = "$dir/data" ]; then
    return 0
  fi
  log "removing the stale $dir/data/postmaster.pid"
  rm -f "$dir/data/postmaster.pid" "$dir"/run/.s.PGSQL.*
}

# cluster_start DIR PORT: a private cluster under DIR (data in DIR/data, socket in DIR/run),
# listening on loopback PORT. Idempotent.
cluster_start() {
  local dir
  dir=$(cluster_dir "$1")
  local port=$2
  if [ ! -f "$dir/data/PG_VERSION" ]; then
    as_pg_owner "$PG_BIN/initdb" -D "$dir/data" -A trust -U "$(pg_superuser)" -E UTF8 \
      --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 ||
      { cat "$dir/initdb.log" >&2; return 1; }
  fi
  as_pg_owner mkdir -p "$dir/run"
  cluster_clear_stale_pid "$dir"
  if ! as_pg_owner "$PG_BIN/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
    as_pg_owner "$PG_BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-p $port -k $dir/run -c listen_addresses=127.0.0.1 -c max_connections=500 -c fsync=off" \
      start >/dev/null || { tail -n 20 "$dir/server.log" >&2; return 1; }
  fi
}

cluster_stop() {
  [ -e "$1" ] || return 0
  local dir
  dir=$(readlink -f "$1")
  [ -f "$dir/data/PG_VERSION" ] || return 0
  # pg_ctl would signal whatever process has the PID of a stale file.
  cluster_clear_stale_pid "$dir"
  as_pg_owner "$PG_BIN/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
}

# cluster_remove DIR: deletes a stopped cluster, wherever it really lives.
cluster_remove() {
  [ -e "$1" ] || [ -L "$1" ] || return 0
  local dir
  dir=$(readlink -f "$1")
  rm -rf "$dir"
  rm -rf "$1"
}

# cluster_url DIR PORT [DB]: a connection string for the cluster.
cluster_url() {
  echo "postgresql://$(pg_superuser)@127.0.0.1:$2/${3:-postgres}?sslmode=disable"
}

# database_create DIR PORT DB: (re)creates DB with the schema loaded.
database_create() {
  local url
  url=$(cluster_url "$1" "$2")
  PGOPTIONS="-c client_min_messages=warning" psql -q -v ON_ERROR_STOP=1 "$url" \
    -c "DROP DATABASE IF EXISTS \"$3\" WITH (FORCE)" -c "CREATE DATABASE \"$3\"" >/dev/null
  psql -q -v ON_ERROR_STOP=1 "$(cluster_url "$1" "$2" "$3")" -f "$ROOT/db/schema.sql" >/dev/null
}

# database_ensure DIR PORT DB: creates DB with the schema only when it does not exist yet.
database_ensure() {
  local exists
  exists=$(psql -tA "$(cluster_url "$1" "$2")" -v name="$3" <<<"SELECT 1 FROM pg_database WHERE datname = :'name'")
  [ "$exists" = 1 ] || database_create "$@"
}

# nginx_start PREFIX HOST:PORT: nginx from Debian's package in the foreground, as a child of the
# calling shell, listening on HOST:PORT, with its configuration (deploy/render-nginx-conf
# --standalone, which reads the storage paths and NGINX_UPSTREAMS from the environment), pid,
# logs and temporary files under PREFIX. Returns once it accepts connections; sets NGINX_PID.
nginx_start() {
  local prefix=$1 listen=$2 i
  mkdir -p "$prefix/tmp"
  NGINX_LISTEN=$listen "$ROOT/deploy/render-nginx-conf" --standalone "$prefix" >"$prefix/nginx.conf" ||
    return 1
  nginx -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/error.log" </dev/null >"$prefix/stderr.log" 2>&1 &
  NGINX_PID=$!
  for ((i = 0; i < 100; i++)); do
    (exec 3<>"/dev/tcp/${listen%:*}/${listen##*:}") 2>/dev/null && return 0
    if ! kill -0 "$NGINX_PID" 2>/dev/null; then
      cat "$prefix/stderr.log" >&2
      tail -n 5 "$prefix/error.log" >&2 2>/dev/null
      return 1
    fi
    sleep 0.1
  done
  log "nginx did not listen on $listen within 10 s"
  nginx_stop
  return 1
}

# stop_process SIGNAL PID: sends SIGNAL, waits up to 10 s for PID to end, KILLs it if it has not,
# and reaps it when it is a child of this shell.
stop_process() {
  local signal=$1 pid=$2 i
  kill "-$signal" "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# nginx_stop: a graceful stop of the nginx that nginx_start started (KILL after 10 s).
nginx_stop() {
  [ -n "${NGINX_PID:-}" ] || return 0
  stop_process QUIT "$NGINX_PID"
  NGINX_PID=
}
