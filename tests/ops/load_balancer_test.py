#!/usr/bin/env python3
"""Two real server processes behind nginx, configured from deploy/nginx.conf.

Each instance runs in a network namespace of its own, so each has its own port 8080; they share
one database and one store. Filesystem Unix sockets cross network namespaces: the instances reach
PostgreSQL through a socket bridged to the test server, and nginx reaches each instance through
a socket that a socat inside its namespace bridges to that namespace's 127.0.0.1:8080.

Every route is driven through nginx; texture and modpack files come back through nginx's own
publishing of the two directories; both instances must have answered requests, and only one of
them polls the game servers. A server join and a token refresh made on one instance are seen by
the other.

Usage: load_balancer_test.py SERVER_BINARY (TEST_PG_URL names a PostgreSQL superuser).
"""

import base64
import ctypes
import hashlib
import http.client
import io
import json
import os
import re
import secrets
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.parse
import zipfile
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DB_NAME = "ops_load_balancer"
PASSWORD = "correct horse battery"


class TestFailure(Exception):
    pass


passed = 0
failed = 0


def check(cond, what):
    global passed, failed
    if cond:
        passed += 1
        print(f"ok: {what}")
    else:
        failed += 1
        print(f"FAILED: {what}")
    return cond


def require(cond, what):
    if not check(cond, what):
        raise TestFailure(what)


def cannot_run(why):
    print(f"error: this test cannot run here: {why}")
    sys.exit(1)


# ---- processes that end with the test ----

_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def _die_with_test():
    # A test killed outright (a CTest time-out) still takes its children along.
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    os.setpgrp()


class Processes:
    def __init__(self):
        self.started = []  # (name, Popen), in start order

    def start(self, name, args, log_path, env=None):
        log = open(log_path, "wb")
        p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                             env=env, preexec_fn=_die_with_test)
        log.close()
        self.started.append((name, p))
        return p

    def stop(self, p, sig=signal.SIGTERM, wait=15):
        """Signals p's process group and waits; KILL when it is still there. Returns its status."""
        if p.poll() is None:
            try:
                os.killpg(p.pid, sig)
            except ProcessLookupError:
                pass
            try:
                p.wait(wait)
            except subprocess.TimeoutExpired:
                pass
        # Whatever else the group holds (a socat child) goes too.
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        return p.wait()

    def stop_all(self):
        for _, p in reversed(self.started):
            self.stop(p, wait=10)


# ---- HTTP ----

class Answer:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def header(self, name):
        return self.headers.get(name.lower())

    def json(self):
        return json.loads(self.body)


def request(port, method, path, body=None, headers=None, sock_path=None):
    if sock_path:
        conn = UnixHTTPConnection(sock_path)
    else:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return Answer(r.status, {k.lower(): v for k, v in r.getheaders()}, r.read())
    finally:
        conn.close()


class UnixHTTPConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost", timeout=5)
        self.unix_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(5)
        self.sock.connect(self.unix_path)


def multipart(fields, files):
    boundary = "ops" + secrets.token_hex(12)
    out = io.BytesIO()
    for name, value in fields.items():
        out.write(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n'.encode())
        out.write(value.encode() + b"\r\n")
    for name, (filename, content, ctype) in files.items():
        out.write(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"; '
                  f'filename="{filename}"\r\nContent-Type: {ctype}\r\n\r\n'.encode())
        out.write(content + b"\r\n")
    out.write(f"--{boundary}--\r\n".encode())
    return out.getvalue(), f"multipart/form-data; boundary={boundary}"


# ---- fixtures ----

def png_64x64():
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    rows = b"".join(b"\x00" + bytes(v for x in range(64) for v in (x * 4, y * 4, 128, 255))
                    for y in range(64))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 64, 64, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def modpack_zip():
    # Over nginx's default body limit of 1 MiB, so the import route's own limit is exercised.
    files = {
        "config/a.txt": b"alpha\n",
        "mods/big.jar": secrets.token_bytes(2 * 1024 * 1024),
        "empty.txt": b"",
    }
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("config/", b"")
        for name, content in files.items():
            z.writestr(name, content)
    return out.getvalue(), files


def psql(url, sql):
    r = subprocess.run(["psql", "-X", "-q", "-tA", "-v", "ON_ERROR_STOP=1", url, "-c", sql],
                       capture_output=True, text=True, env={**os.environ,
                                                            "PGOPTIONS": "-c client_min_messages=warning"})
    if r.returncode != 0:
        raise TestFailure(f"psql: {r.stderr.strip()}")
    return r.stdout.strip()


def url_with_db(url, db):
    u = urllib.parse.urlsplit(url)
    return urllib.parse.urlunsplit((u.scheme, u.netloc, "/" + db, u.query, u.fragment))


def keyword_value(v):
    return "'" + v.replace("\\", "\\\\").replace("'", "\\'") + "'"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(what, cond, procs=(), limit=30):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        for name, p in procs:
            if p.poll() is not None:
                raise TestFailure(f"{name} exited with status {p.returncode} while waiting for {what}")
        try:
            if cond():
                return
        except OSError:
            pass
        time.sleep(0.05)
    raise TestFailure(f"timed out waiting for {what}")


REQUEST_LINE = re.compile(r'"([A-Z]+) http://[^/" ]*(/[^ "]*) HTTP/[0-9.]+" from ')


def request_lines(log_path):
    with open(log_path, "rb") as f:
        text = f.read().decode("utf-8", "replace")
    return [(m.group(1), m.group(2)) for m in REQUEST_LINE.finditer(text)]


def log_records(log_path):
    out = []
    with open(log_path, "rb") as f:
        for line in f.read().decode("utf-8", "replace").splitlines():
            if line.startswith("{"):
                try:
                    out.append(json.loads(line))
                except ValueError:
                    pass
    return out


# ---- the test ----

def preconditions(server):
    if os.geteuid() != 0:
        cannot_run("it must run as root, to make network namespaces")
    tools = {"unshare": "util-linux", "setpriv": "util-linux", "ip": "iproute2",
             "nginx": "nginx", "socat": "socat", "psql": "postgresql-client-15",
             "openssl": "openssl"}
    for tool, package in tools.items():
        if shutil.which(tool) is None:
            cannot_run(f"{tool} is missing (Debian package {package})")
    if not os.access(server, os.X_OK):
        cannot_run(f"no server binary at {server}")
    if not os.environ.get("TEST_PG_URL", "").startswith(("postgres://", "postgresql://")):
        cannot_run("TEST_PG_URL must name the test PostgreSQL server as a URL")
    r = subprocess.run(["unshare", "--net", "--", "ip", "link", "set", "lo", "up"],
                       capture_output=True, text=True)
    if r.returncode != 0:
        cannot_run(f"unshare --net failed: {r.stderr.strip()}")


def run(server, tmp, procs):
    admin_url = os.environ["TEST_PG_URL"]
    db_url = url_with_db(admin_url, DB_NAME)
    psql(admin_url, f'DROP DATABASE IF EXISTS "{DB_NAME}" WITH (FORCE)')
    psql(admin_url, f'CREATE DATABASE "{DB_NAME}"')
    subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", db_url, "-f",
                    os.path.join(ROOT, "db", "schema.sql")], check=True, capture_output=True)
    # A game server that refuses pings in every namespace: each poll of it leaves a WARN line in
    # the log of the instance that polled.
    psql(db_url, "INSERT INTO game_servers (name, address, is_enabled) VALUES ('Lobby', '127.0.0.1:1', true)")

    # nginx's workers run as nobody: everything they serve must be readable by others.
    os.chmod(tmp, 0o755)
    textures, modpacks = os.path.join(tmp, "textures"), os.path.join(tmp, "modpacks")
    pg_dir = os.path.join(tmp, "pg")
    for d in (textures, modpacks, pg_dir):
        os.makedirs(d, mode=0o755)

    # PostgreSQL as the instances see it: a Unix socket bridged to the test server.
    info = psql(admin_url, "SELECT coalesce(host(inet_server_addr()), '') || '|' || "
                           "current_setting('port') || '|' || current_user")
    pg_host, pg_port, pg_user = info.split("|")
    if pg_host:
        bridge = procs.start("database bridge", [
            "socat", f"UNIX-LISTEN:{pg_dir}/.s.PGSQL.5432,fork,perm=0666", f"TCP:{pg_host}:{pg_port}"],
            os.path.join(tmp, "pg-bridge.log"))
        socket_dir, socket_port = pg_dir, "5432"
        wait_until("the database bridge", lambda: os.path.exists(f"{pg_dir}/.s.PGSQL.5432"),
                   [("database bridge", bridge)])
    else:
        socket_dir = psql(admin_url, "SELECT current_setting('unix_socket_directories')").split(",")[0]
        socket_port = pg_port
    password = urllib.parse.urlsplit(admin_url).password
    database_url = (f"host={keyword_value(socket_dir)} port={socket_port} "
                    f"user={keyword_value(pg_user)} dbname={DB_NAME} sslmode=disable")
    if password:
        database_url += f" password={keyword_value(password)}"

    key = os.path.join(tmp, "signing.pem")
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                    "-out", key], check=True, capture_output=True)

    port = free_port()
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "DATABASE_URL": database_url,
        "RSA_PRIVATE_KEY_PATH": key,
        "APP_DOMAIN": f"127.0.0.1:{port}",
        "MODPACKS_STORAGE_PATH": modpacks,
        "TEXTURES_STORAGE_PATH": textures,
        "JWT_SECRET_KEY": secrets.token_hex(32),
    }

    # Each instance in a namespace of its own: lo up, a socat from a socket to its port 8080
    # (gone with the instance), then the server itself.
    in_namespace = ('ip link set lo up || exit 1\n'
                    'setpriv --pdeathsig TERM socat "UNIX-LISTEN:$1,fork,perm=0666" '
                    'TCP:127.0.0.1:8080 2>"$2" &\n'
                    'exec "$3"\n')
    instances = []
    for i in (1, 2):
        sock = os.path.join(tmp, f"instance{i}.sock")
        log = os.path.join(tmp, f"instance{i}.log")
        p = procs.start(f"instance {i}", [
            "unshare", "--net", "--", "sh", "-c", in_namespace, "sh", sock,
            os.path.join(tmp, f"instance{i}-socat.log"), server], log, env=env)
        instances.append({"name": f"instance {i}", "proc": p, "sock": sock, "log": log})
    for inst in instances:
        ready = lambda inst=inst: request(0, "GET", "/health", sock_path=inst["sock"]).status == 200
        wait_until(f"{inst['name']} to answer", ready, [(inst["name"], inst["proc"])])
    # Two namespaces: the instances are not in ours, nor in each other's.
    own = os.readlink("/proc/self/ns/net")
    spaces = {os.readlink(f"/proc/{inst['proc'].pid}/ns/net") for inst in instances}
    require(len(spaces) == 2 and own not in spaces, "each instance has a network namespace of its own")

    nginx_dir = os.path.join(tmp, "nginx")
    os.makedirs(os.path.join(nginx_dir, "tmp"))
    conf = subprocess.run(
        [os.path.join(ROOT, "deploy", "render-nginx-conf"), "--standalone", nginx_dir],
        capture_output=True, text=True, check=True,
        env={**os.environ, "TEXTURES_STORAGE_PATH": textures, "MODPACKS_STORAGE_PATH": modpacks,
             "NGINX_LISTEN": f"127.0.0.1:{port}",
             "NGINX_UPSTREAMS": " ".join("unix:" + inst["sock"] for inst in instances)}).stdout
    with open(os.path.join(nginx_dir, "nginx.conf"), "w") as f:
        f.write(conf)
    nginx = procs.start("nginx", ["nginx", "-p", nginx_dir, "-c", os.path.join(nginx_dir, "nginx.conf"),
                                  "-e", os.path.join(nginx_dir, "error.log")],
                        os.path.join(nginx_dir, "stderr.log"))
    wait_until("nginx to answer", lambda: request(port, "GET", "/files/").status == 404,
               [("nginx", nginx)])
    all_procs = [("nginx", nginx)] + [(inst["name"], inst["proc"]) for inst in instances]

    def call(method, path, body=None, headers=None):
        for name, p in all_procs:
            if p.poll() is not None:
                raise TestFailure(f"{name} exited with status {p.returncode}")
        return request(port, method, path, body, headers)

    def call_json(method, path, value, token=None):
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Authorization"] = f"Bearer {token}"
        return call(method, path, json.dumps(value).encode(), headers)

    # ---- accounts ----
    r = call_json("POST", "/api/register",
                  {"username": "OpsAdmin", "email": "ops@example.com", "password": PASSWORD})
    require(r.status == 201, f"register answers 201 (got {r.status} {r.body[:200]!r})")
    # The first administrator is made in the database.
    psql(db_url, "UPDATE users SET role = 'admin' WHERE username = 'OpsAdmin'")
    r = call_json("POST", "/api/login", {"login": "ops@example.com", "password": PASSWORD})
    require(r.status == 200, f"login answers 200 (got {r.status} {r.body[:200]!r})")
    token = r.json()["token"]
    r = call("GET", "/api/user/me", headers={"Authorization": f"Bearer {token}"})
    require(r.status == 200, f"user/me answers 200 (got {r.status})")
    me = r.json()
    check(me.get("username") == "OpsAdmin" and me.get("role") == "admin",
          f"user/me is the logged-in administrator ({me})")
    r = call("GET", "/api/user/me")
    check(r.status == 401, f"user/me without a token is 401 (got {r.status})")

    # ---- skin, game login, join, signed profile ----
    skin = png_64x64()
    body, ctype = multipart({}, {"skin": ("skin.png", skin, "image/png")})
    r = call("POST", "/api/user/skin", body, {"Content-Type": ctype, "Authorization": f"Bearer {token}"})
    require(r.status == 200, f"skin upload answers 200 (got {r.status} {r.body[:200]!r})")
    r = call_json("POST", "/authserver/authenticate",
                  {"agent": {"name": "Minecraft", "version": 1}, "username": "OpsAdmin",
                   "password": PASSWORD, "clientToken": "ops-client"})
    require(r.status == 200, f"game login answers 200 (got {r.status} {r.body[:200]!r})")
    game = r.json()
    profile_id = game["selectedProfile"]["id"]
    r = call_json("POST", "/sessionserver/session/minecraft/join",
                  {"accessToken": game["accessToken"], "selectedProfile": profile_id,
                   "serverId": "ops-server-hash"})
    check(r.status == 204, f"join answers 204 (got {r.status} {r.body[:200]!r})")
    r = call("GET", f"/sessionserver/session/minecraft/profile/{profile_id}")
    require(r.status == 200, f"profile answers 200 (got {r.status})")
    prop = r.json()["properties"][0]
    textures_doc = json.loads(base64.b64decode(prop["value"]))
    skin_url = textures_doc["textures"]["SKIN"]["url"]
    digest = hashlib.sha1(skin).hexdigest()
    check(skin_url == f"http://127.0.0.1:{port}/files/textures/{digest}",
          f"the skin URL names nginx and the skin's digest ({skin_url})")
    u = urllib.parse.urlsplit(skin_url)
    r = request(u.port, "GET", u.path)
    check(r.status == 200 and r.body == skin, "the skin fetched from its URL is the uploaded one, byte for byte")
    check(r.header("Content-Type") == "image/png", f"the skin is served as image/png ({r.header('Content-Type')})")
    check(r.header("Cache-Control") == "public, max-age=31536000, immutable",
          f"the skin may be cached for good ({r.header('Cache-Control')})")

    # ---- the rest of the game protocol, across instances ----
    r = call("GET", "/")
    check(r.header("X-Authlib-Injector-API-Location") == "/api/yggdrasil/",
          f"/ names the API root for launchers ({r.header('X-Authlib-Injector-API-Location')})")
    r = call("GET", "/api/yggdrasil/")
    require(r.status == 200, f"the API root answers 200 (got {r.status})")
    root = r.json()
    check(root["skinDomains"] == ["127.0.0.1"] and root["meta"]["links"]["homepage"] == f"http://127.0.0.1:{port}/",
          f"the API root names nginx as home and texture host ({root['skinDomains']}, {root['meta']['links']})")

    def direct(inst, method, path, value=None, headers=None):
        body = json.dumps(value).encode() if value is not None else None
        hdrs = {"Content-Type": "application/json", **(headers or {})}
        return request(0, method, path, body, hdrs, sock_path=inst["sock"])

    first, second = instances
    # Straight to one instance as nginx would pass it on (its peer is on loopback), checked on the
    # other: the join lives in the database, with the client's address from X-Real-IP.
    r = direct(first, "POST", "/sessionserver/session/minecraft/join",
               {"accessToken": game["accessToken"], "selectedProfile": profile_id,
                "serverId": "ops-lb-server"}, {"X-Real-IP": "198.51.100.20"})
    check(r.status == 204, f"join on {first['name']} answers 204 (got {r.status} {r.body[:200]!r})")
    has_joined = "/sessionserver/session/minecraft/hasJoined?username=OpsAdmin&serverId=ops-lb-server"
    r = direct(second, "GET", has_joined + "&ip=198.51.100.20")
    check(r.status == 200 and r.json().get("id") == profile_id,
          f"hasJoined on {second['name']} sees the join on {first['name']} (got {r.status} {r.body[:200]!r})")
    r = direct(second, "GET", has_joined + "&ip=127.0.0.1")
    check(r.status == 204, f"hasJoined with another address answers 204 (got {r.status})")
    # Through nginx: the address is the client's as nginx saw it, whichever instance answers.
    r = call_json("POST", "/api/yggdrasil/sessionserver/session/minecraft/join",
                  {"accessToken": game["accessToken"], "selectedProfile": profile_id, "serverId": "ops-lb-2"})
    check(r.status == 204, f"join through nginx answers 204 (got {r.status})")
    answers = [call("GET", "/sessionserver/session/minecraft/hasJoined?username=OpsAdmin&serverId=ops-lb-2&ip=127.0.0.1").status
               for _ in range(4)]
    check(answers == [200] * 4, f"hasJoined through nginx answers 200 on both instances ({answers})")
    # A token refreshed on one instance is refused by the other.
    r = direct(first, "POST", "/authserver/refresh", {"accessToken": game["accessToken"], "clientToken": "ops-client"})
    require(r.status == 200, f"refresh answers 200 (got {r.status} {r.body[:200]!r})")
    fresh = r.json()["accessToken"]
    r = direct(second, "POST", "/authserver/validate", {"accessToken": game["accessToken"]})
    check(r.status == 403, f"the refreshed token is refused by {second['name']} (got {r.status})")
    r = direct(second, "POST", "/authserver/validate", {"accessToken": fresh, "clientToken": "ops-client"})
    check(r.status == 204, f"the new token is valid on {second['name']} (got {r.status})")
    r = call_json("POST", "/api/profiles/minecraft", ["OpsAdmin", "nobody"])
    check(r.status == 200 and r.json() == [{"id": profile_id, "name": "OpsAdmin"}],
          f"name lookup through nginx ({r.status} {r.body[:200]!r})")

    # ---- modpack import and the launcher's view of it ----
    archive, contents = modpack_zip()
    body, ctype = multipart({"importerType": "simple", "importMethod": "file", "name": "opspack",
                             "displayName": "Ops Pack", "mcVersion": "1.20.1"},
                            {"file": ("pack.zip", archive, "application/zip")})
    r = call("POST", "/api/admin/modpacks/import", body,
             {"Content-Type": ctype, "Authorization": f"Bearer {token}"})
    require(r.status == 201, f"import answers 201 (got {r.status} {r.body[:300]!r})")
    r = call("GET", "/api/launcher/modpacks/summary")
    require(r.status == 200, f"summary answers 200 (got {r.status})")
    check([m["name"] for m in r.json() or []] == ["opspack"], f"summary lists the pack ({r.body!r})")
    r = call("GET", "/api/launcher/modpacks/opspack/manifest")
    require(r.status == 200, f"manifest answers 200 (got {r.status})")
    manifest = {e["path"]: e for e in r.json() or []}
    check(sorted(manifest) == sorted(contents), f"the manifest lists every file ({sorted(manifest)})")
    for path, content in contents.items():
        entry = manifest.get(path)
        if not check(entry is not None, f"{path} is in the manifest"):
            continue
        r = call("GET", f"/files/modpacks/{entry['hash']}")
        check(r.status == 200 and hashlib.sha1(r.body).hexdigest() == entry["hash"] and
              len(r.body) == entry["size"] == len(content),
              f"{path} fetched by its digest has that SHA-1 and size")
        check(r.header("Cache-Control") == "public, max-age=31536000, immutable",
              f"{path} may be cached for good")

    # ---- the server list, and one poller for both instances ----
    r = call("GET", "/api/servers")
    require(r.status == 200, f"servers answers 200 (got {r.status})")
    check([s["name"] for s in r.json() or []] == ["Lobby"], f"servers lists the game server ({r.body!r})")

    def pollers():
        return [inst for inst in instances
                if any(rec.get("msg") == "Poller: failed to ping server" for rec in log_records(inst["log"]))]
    wait_until("a poll of the game server", lambda: len(pollers()) >= 1, all_procs)
    polled = pollers()
    check(len(polled) == 1, f"only one instance polled ({[i['name'] for i in polled]})")

    # ---- what nginx does not serve ----
    missing = hashlib.sha1(b"never stored").hexdigest()
    for path, status in [
        ("/files/textures/", 404),
        ("/files/modpacks/", 404),
        ("/files/", 404),
        (f"/files/textures/{digest.upper()}", 404),
        (f"/files/textures/{digest}.png", 404),
        (f"/files/textures/{digest}/", 404),
        (f"/files/textures/x/../{digest}x", 404),
        ("/files/textures/..%2f..%2fsigning.pem", 404),
        (f"/files/modpacks/../textures/{digest}", 200),  # normalised to the texture path
        (f"/files/modpacks/{missing}", 404),
        (f"/files/elsewhere/{digest}", 404),
    ]:
        r = call("GET", path)
        check(r.status == status, f"GET {path} answers {status} (got {r.status})")
        if status == 404:
            check(r.header("Cache-Control") is None and b"signing" not in r.body and b"<a href" not in r.body,
                  f"GET {path} is a plain 404, not cached")
    r = call("POST", f"/files/textures/{digest}", b"x")
    check(r.status == 405, f"the published files are read-only (POST answers {r.status})")

    # ---- requests reached both instances ----
    counts = {}
    def counted():
        for inst in instances:
            counts[inst["name"]] = [l for l in request_lines(inst["log"]) if l[1] != "/health"]
        return all(counts.values())
    try:
        wait_until("request log lines of both instances", counted, all_procs, limit=10)
    except TestFailure:
        pass
    for name, lines in counts.items():
        check(len(lines) >= 3, f"{name} answered requests through nginx ({len(lines)})")
    seen = {path for lines in counts.values() for _, path in lines}
    for route in ["/api/register", "/api/login", "/api/user/me", "/api/user/skin", "/authserver/authenticate",
                  "/api/yggdrasil/", "/api/yggdrasil/sessionserver/session/minecraft/join",
                  "/sessionserver/session/minecraft/join", f"/sessionserver/session/minecraft/profile/{profile_id}",
                  "/api/admin/modpacks/import", "/api/launcher/modpacks/summary",
                  "/api/launcher/modpacks/opspack/manifest", "/api/servers"]:
        check(route in seen, f"{route} reached an instance")
    digest_path = re.compile(r"^/files/(textures|modpacks)/[0-9a-f]{40}$")
    check(not any(digest_path.match(p) for p in seen), "no file request reached an instance")

    # ---- shutdown: nginx, then each instance gracefully ----
    check(procs.stop(nginx, signal.SIGQUIT) == 0, "nginx stops cleanly")
    for inst in instances:
        status = procs.stop(inst["proc"])
        check(status == 0, f"{inst['name']} shuts down with status 0 (got {status})")
    for inst in instances:
        msgs = [rec.get("msg") for rec in log_records(inst["log"])]
        check("Stopping server poller..." in msgs, f"{inst['name']} stopped its poller")
    psql(admin_url, f'DROP DATABASE IF EXISTS "{DB_NAME}" WITH (FORCE)')


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    server = os.path.abspath(sys.argv[1])
    preconditions(server)
    # A TERM or Ctrl-C still runs the clean-up below.
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda s, _f: sys.exit(128 + s))
    procs = Processes()
    tmp = tempfile.mkdtemp(prefix="ops-lb-")
    ok = False
    try:
        run(server, tmp, procs)
        ok = failed == 0
    except TestFailure as e:
        print(f"stopped: {e}")
    except Exception:
        traceback.print_exc()
    finally:
        procs.stop_all()
        if not ok:
            for name in sorted(os.listdir(tmp)):
                path = os.path.join(tmp, name)
                if name.endswith(".log") and os.path.isfile(path):
                    with open(path, "rb") as f:
                        tail = f.read()[-3000:].decode("utf-8", "replace")
                    print(f"---- {name} (last lines) ----\n{tail}")
            err = os.path.join(tmp, "nginx", "error.log")
            if os.path.exists(err):
                with open(err) as f:
                    print(f"---- nginx error.log ----\n{f.read()[-3000:]}")
        shutil.rmtree(tmp, ignore_errors=True)
        try:
            psql(os.environ["TEST_PG_URL"], f'DROP DATABASE IF EXISTS "{DB_NAME}" WITH (FORCE)')
        except Exception:
            pass
    print(f"{passed} passed, {failed} failed")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
