# Shared by scripts/run, scripts/test and bench/run. Source it; it defines functions only.

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
LOCAL="$ROOT/.local"
PG_BIN=/usr/lib/postgresql/15/bin

# Debian packages the build, the tests and the local cluster need.
PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libpq-dev libssl-dev libcrypt-dev libre2-dev libzip-dev libcurl4-openssl-dev libc-ares-dev
  libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  postgresql-15 postgresql-client-15 openssl curl python3 nodejs npm zip unzip wrk nginx
)

log() { printf '==> %s\n' "$*" >&2; }

ensure_packages() {
  local missing=() p
  for p in "${PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages. Install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  log "installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null ||
    { DEBIAN_FRONTEND=noninteractive apt-get update -q >/dev/null &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null; }
}

# build DIR [cmake args...]: configure once, then build everything.
build() {
  local dir=$1; shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  fi
  cmake --build "$dir" -- -j"$(nproc)"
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

# cluster_start DIR PORT: a private cluster under DIR (data in DIR/data, socket in DIR/run),
# listening on loopback PORT. Idempotent.
cluster_start() {
  local dir=$1 port=$2
  mkdir -p "$dir"
  [ "$(id -u)" -eq 0 ] && chown postgres:postgres "$dir"
  if [ ! -f "$dir/data/PG_VERSION" ]; then
    as_pg_owner "$PG_BIN/initdb" -D "$dir/data" -A trust -U "$(pg_superuser)" -E UTF8 \
      --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 ||
      { cat "$dir/initdb.log" >&2; return 1; }
  fi
  as_pg_owner mkdir -p "$dir/run"
  if ! as_pg_owner "$PG_BIN/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
    as_pg_owner "$PG_BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-p $port -k $dir/run -c listen_addresses=127.0.0.1 -c max_connections=500 -c fsync=off" \
      start >/dev/null || { tail -n 20 "$dir/server.log" >&2; return 1; }
  fi
}

cluster_stop() {
  local dir=$1
  [ -f "$dir/data/PG_VERSION" ] || return 0
  as_pg_owner "$PG_BIN/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
}

# cluster_url DIR PORT [DB]: a connection string for the cluster.
cluster_url() {
  echo "postgresql://$(pg_superuser)@127.0.0.1:$2/${3:-postgres}?sslmode=disable"
}

# database_create DIR PORT DB: (re)creates DB with the schema loaded.
database_create() {
  local url
  url=$(cluster_url "$1" "$2")
  PGOPTIONS="-c client_min_messages=warning" psql -q -v ON_ERROR_STOP=1 "$url" -c "DROP DATABASE IF EXISTS \"$3\" WITH (FORCE)" -c "CREATE DATABASE \"$3\"" >/dev/null
  psql -q -v ON_ERROR_STOP=1 "$(cluster_url "$1" "$2" "$3")" -f "$ROOT/db/schema.sql" >/dev/null
}

# database_ensure DIR PORT DB: creates DB with the schema only when it does not exist yet.
database_ensure() {
  local exists
  exists=$(psql -tA "$(cluster_url "$1" "$2")" -c "SELECT 1 FROM pg_database WHERE datname = '$3'")
  [ "$exists" = 1 ] || database_create "$@"
}
