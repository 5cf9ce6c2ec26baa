#!/usr/bin/env python3
"""The load driver, process probe and report of bench/soak.

  soak_driver.py load --clients N --duration S --ready FILE --out FILE ...
      Many HTTP clients on keep-alive connections to 127.0.0.1:8080, each a player or the
      administrator going through a realistic mix of every route. After its set-up (logins of
      every client, one modpack per worker) it writes FILE and waits for SIGUSR1, then loads
      for S seconds and writes the answers it got, counted by route and status, to --out.
  soak_driver.py attack --duration S --out FILE --server-pid PID ...
      Beside the load: stalled clients (10,000 by default), chunked bodies whose chunk-size line
      or trailer never ends, and wrong passwords for other accounts from a few addresses; while
      a second process measures /health and a legitimate login before and during it, and the
      service's memory. Writes what both saw to FILE.
  soak_driver.py probe PID PG_PORT
      One JSON line on a process: descriptors by kind, its sockets to PG_PORT, RSS, threads.
  soak_driver.py report --dir DIR
      Reads what bench/soak left in DIR, prints the summary and exits 1 when a check failed.

Standard library only: the machine has Python 3 but no pip.
"""

import argparse
import asyncio
import hashlib
import io
import json
import multiprocessing
import os
import random
import re
import signal
import statistics
import struct
import sys
import time
import uuid
import zipfile
import zlib
from collections import Counter, defaultdict
from datetime import datetime

HOST = "127.0.0.1"
PORT = 8080
REQUEST_TIMEOUT = 30.0

# ---------------------------------------------------------------------------------------------
# Routes: the answers each kind of request expects, and the answers the service gives for it
# while the database is down (its documented database-failure answers).

NO_DB = "no-db"  # the request never touches the database: the outage must not change its answer


class Route:
    def __init__(self, name, method, path, expect, outage):
        self.name, self.method, self.path = name, method, path
        self.expect = frozenset(expect)
        self.outage = frozenset(outage) if outage != NO_DB else frozenset()
        self.needs_db = outage != NO_DB


ROUTES = {r.name: r for r in [
    Route("health", "GET", "/health", {200}, NO_DB),
    # An uptime monitor: HTTP/1.0, a connection per probe, which the service closes.
    Route("health_probe", "GET", "/health", {200}, NO_DB),
    Route("register", "POST", "/api/register", {201}, {500}),
    Route("login", "POST", "/api/login", {200}, {500}),
    Route("login_wrong", "POST", "/api/login", {401}, {500}),
    Route("me", "GET", "/api/user/me", {200}, {404}),  # "User not found" on any failure
    Route("skin", "POST", "/api/user/skin", {200}, {400}),  # the database error's text
    Route("skin_bad", "POST", "/api/user/skin", {400}, NO_DB),
    Route("admin_users", "GET", "/api/admin/users", {200}, {500}),
    Route("admin_forbidden", "GET", "/api/admin/users", {403}, NO_DB),
    Route("admin_role", "PATCH", "/api/admin/users/{id}/role", {200}, {500}),
    Route("import", "POST", "/api/admin/modpacks/import", {201}, {500}),
    Route("summary", "GET", "/api/launcher/modpacks/summary", {200}, {500}),
    # A failed existence check reads as "not found".
    Route("manifest", "GET", "/api/launcher/modpacks/{name}/manifest", {200}, {404, 500}),
    Route("manifest_missing", "GET", "/api/launcher/modpacks/{name}/manifest", {404}, {404, 500}),
    Route("servers", "GET", "/api/servers", {200}, {500}),
    Route("authenticate", "POST", "/authserver/authenticate", {200}, {500}),
    Route("authenticate_wrong", "POST", "/authserver/authenticate", {403}, {500}),
    Route("join", "POST", "/sessionserver/session/minecraft/join", {204}, {500}),
    Route("join_foreign", "POST", "/sessionserver/session/minecraft/join", {403}, {500}),
    Route("profile", "GET", "/sessionserver/session/minecraft/profile/{uuid}", {200}, {500}),
    Route("profile_unknown", "GET", "/sessionserver/session/minecraft/profile/{uuid}", {204}, {500}),
    Route("wrong_method", "GET", "/api/login", {405}, NO_DB),
    Route("not_found", "GET", "/nothing/here", {404}, NO_DB),
    # A client that goes away before its answer: sent on a connection of its own, closed at once
    # or after part of the body.
    Route("abandoned", "*", "(several)", {"closed"}, NO_DB),
]}

# ---------------------------------------------------------------------------------------------
# Fixtures made here: PNG skins and small modpack archives.


def png(width, height, rgba):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(
            ">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    row = b"\x00" + bytes(rgba) * width
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(row * height))
            + chunk(b"IEND", b""))


SKINS = [png(64, 64, (i * 13 % 256, i * 29 % 256, i * 53 % 256, 255)) for i in range(16)]
BAD_SKIN = png(64, 32, (10, 20, 30, 255))


def modpack_archive(unique):
    """Three files: one every pack shares, one of a few variants, one of its own."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("config/shared.cfg", "render-distance=12\n" * 20)
        z.writestr("config/variant.cfg", f"variant={unique % 5}\n" * 10)
        z.writestr("mods/own-%s.jar" % unique, os.urandom(2048))
    return buf.getvalue()


MODPACK_FILES = 3


def multipart(fields, files):
    boundary = "soak%s" % uuid.uuid4().hex
    out = io.BytesIO()
    for name, value in fields:
        out.write(f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"\r\n\r\n"
                  f"{value}\r\n".encode())
    for name, filename, ctype, data in files:
        out.write(f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"; "
                  f"filename=\"{filename}\"\r\nContent-Type: {ctype}\r\n\r\n".encode())
        out.write(data)
        out.write(b"\r\n")
    out.write(f"--{boundary}--\r\n".encode())
    return f"multipart/form-data; boundary={boundary}", out.getvalue()


# ---------------------------------------------------------------------------------------------
# A small HTTP/1.1 client: keep-alive, Content-Length bodies (the service always sends one).


class TransportError(Exception):
    def __init__(self, kind, detail=""):
        super().__init__(f"{kind} {detail}".strip())
        self.kind = kind


class Connection:
    def __init__(self):
        self.reader = self.writer = None
        self.opened = 0

    async def request(self, method, target, headers=(), body=b"", close=False, expect=False):
        if self.writer is None:
            try:
                self.reader, self.writer = await asyncio.open_connection(HOST, PORT)
            except OSError as e:
                raise TransportError("connect", type(e).__name__) from None
            self.opened += 1
        head = [f"{method} {target} HTTP/1.1", f"Host: {HOST}:{PORT}", "User-Agent: soak"]
        head += [f"{k}: {v}" for k, v in headers]
        if body or method in ("POST", "PATCH", "PUT"):
            head.append(f"Content-Length: {len(body)}")
        if close:
            head.append("Connection: close")
        if expect:
            head.append("Expect: 100-continue")
        block = None
        try:
            if expect:
                # As curl does: the body after "100 Continue", or after a second without answer;
                # a final answer instead ends the request without its body.
                self.writer.write(("\r\n".join(head) + "\r\n\r\n").encode())
                await self.writer.drain()
                try:
                    block = await asyncio.wait_for(self.reader.readuntil(b"\r\n\r\n"), 1.0)
                except asyncio.TimeoutError:
                    pass
                if block is None or block.startswith(b"HTTP/1.1 100 "):
                    block = None
                    self.writer.write(body)
                else:
                    close = True  # the unsent body leaves the connection unusable
            else:
                self.writer.write(("\r\n".join(head) + "\r\n\r\n").encode() + body)
            await self.writer.drain()
            if block is None:
                block = await self.reader.readuntil(b"\r\n\r\n")
            lines = block.decode("latin-1").split("\r\n")
            status = int(lines[0].split(" ", 2)[1])
            fields = {}
            for line in lines[1:]:
                if ":" in line:
                    k, v = line.split(":", 1)
                    fields.setdefault(k.strip().lower(), v.strip())
            length = int(fields.get("content-length", "0"))
            data = await self.reader.readexactly(length) if length else b""
        except asyncio.IncompleteReadError as e:
            self.drop()
            raise TransportError("eof", f"after {len(e.partial)} bytes") from None
        except (ConnectionResetError, BrokenPipeError) as e:
            self.drop()
            raise TransportError("reset", type(e).__name__) from None
        except TransportError:
            self.drop()
            raise
        except (OSError, ValueError, IndexError, asyncio.LimitOverrunError) as e:
            self.drop()
            raise TransportError("protocol", repr(e)) from None
        if close or fields.get("connection", "").lower() == "close":
            self.drop()
        return status, fields, data

    def drop(self):
        if self.writer is not None:
            self.writer.close()
        self.reader = self.writer = None


# ---------------------------------------------------------------------------------------------
# Counting answers.


class Stats:
    def __init__(self):
        self.counts = defaultdict(Counter)  # route -> status (or transport error) -> n
        self.latency = defaultdict(list)    # route -> seconds
        self.unexpected = []                # answers outside the route's expected set
        self.last_expected = {}             # route -> when its last expected answer came
        self.expected_at = defaultdict(Counter)  # route -> whole second -> expected answers

    def record(self, route, outcome, start, end, body=b"", problem=None):
        self.counts[route.name][str(outcome)] += 1
        self.latency[route.name].append(end - start)
        if problem is None and outcome in route.expect:
            self.last_expected[route.name] = max(end, self.last_expected.get(route.name, 0.0))
            self.expected_at[route.name][int(end)] += 1
        else:
            self.unexpected.append({
                "route": route.name, "status": outcome, "start": start, "end": end,
                "body": body[:200].decode("utf-8", "replace"), "problem": problem})

    def to_json(self):
        lat = {}
        for name, values in self.latency.items():
            values.sort()
            pick = lambda q: values[min(len(values) - 1, int(q * len(values)))]
            lat[name] = {"p50": pick(0.5), "p99": pick(0.99), "max": values[-1]}
        return {"counts": {k: dict(v) for k, v in self.counts.items()}, "latency": lat,
                "unexpected": self.unexpected, "last_expected": self.last_expected,
                "expected_at": {k: dict(v) for k, v in self.expected_at.items()}}


class RateLimit:
    """A token bucket, for the actions that are rare in real use (imports, registrations)."""

    def __init__(self, per_second):
        self.rate, self.tokens, self.last = per_second, 1.0, time.monotonic()

    def take(self):
        now = time.monotonic()
        self.tokens = min(2.0, self.tokens + (now - self.last) * self.rate)
        self.last = now
        if self.tokens >= 1.0:
            self.tokens -= 1.0
            return True
        return False


# ---------------------------------------------------------------------------------------------
# Players and the administrator.


class Player:
    def __init__(self, username, password, address):
        self.username, self.password = username, password
        # Each player from an address of his own, as nginx passes it (X-Real-IP from a loopback
        # peer): the service throttles failed logins per address.
        self.address = address
        self.conn = Connection()
        self.web_token = self.game_token = self.profile = None
        # A player mistypes now and then, never as often as the throttle's allowance (10 a
        # minute): at most 2 at once and one every 10 s after.
        self.mistakes = RateLimit(0.1)


class Worker:
    def __init__(self, args, index, players):
        self.args, self.index, self.players = args, index, players
        self.stats = Stats()
        self.password = args.password
        self.admin = Player(args.admin, args.password, f"10.199.0.{index + 1}")
        # bcrypt at cost 12 is a quarter second of a core: a few at once, as real logins come.
        self.hashing = asyncio.Semaphore(args.hashing)
        self.imports = RateLimit(args.import_rate)
        self.registrations = RateLimit(args.register_rate)
        self.admin_calls = RateLimit(args.admin_rate)
        self.modpacks = []
        self.registered = 0
        self.imported = 0
        self.role_ids = list(range(args.role_ids[0], args.role_ids[1] + 1))

    async def call(self, player, route, target=None, headers=(), body=b"", check=None,
                   expect=False):
        close = random.random() < self.args.close_share  # some clients come and go
        start = time.time()
        headers = list(headers) + [("X-Real-IP", player.address)]
        try:
            status, fields, data = await asyncio.wait_for(
                player.conn.request(route.method, target or route.path, headers, body, close,
                                    expect),
                REQUEST_TIMEOUT)
        except TransportError as e:
            self.stats.record(route, e.kind, start, time.time(), str(e).encode())
            return None, b""
        except asyncio.TimeoutError:
            player.conn.drop()
            self.stats.record(route, "timeout", start, time.time())
            return None, b""
        problem = None
        if status in route.expect and check is not None:
            try:
                problem = check(status, data)
            except (ValueError, KeyError, TypeError, IndexError) as e:
                problem = f"unreadable answer: {e!r}"
        self.stats.record(route, status, start, time.time(), data, problem)
        return status, data

    @staticmethod
    def bearer(token):
        return [("Authorization", f"Bearer {token}")]

    @staticmethod
    def json_body(value):
        return [("Content-Type", "application/json")], json.dumps(value).encode()

    # --- the flows -----------------------------------------------------------------------

    async def web_login(self, player, wrong=False):
        if wrong and not player.mistakes.take():
            return
        headers, body = self.json_body({"login": player.username,
                                        "password": player.password + ("x" if wrong else "")})
        route = ROUTES["login_wrong" if wrong else "login"]

        def check(status, data):
            if wrong:
                return None
            answer = json.loads(data)
            if answer["user"]["username"] != player.username or "password_hash" in answer["user"]:
                return "login answered another user"
            return None
        status, data = await self.call(player, route, headers=headers, body=body, check=check)
        if status == 200 and not wrong:
            player.web_token = json.loads(data)["token"]

    async def game_login(self, player, wrong=False):
        if wrong and not player.mistakes.take():
            return
        headers, body = self.json_body({
            "agent": {"name": "Minecraft", "version": 1}, "username": player.username,
            "password": player.password + ("x" if wrong else ""),
            "clientToken": uuid.uuid4().hex})
        route = ROUTES["authenticate_wrong" if wrong else "authenticate"]

        def check(status, data):
            if wrong:
                return None if json.loads(data)["error"] == "ForbiddenOperationException" else \
                    "not the protocol's error"
            answer = json.loads(data)
            if answer["selectedProfile"]["name"] != player.username:
                return "authenticate answered another player"
            return None
        status, data = await self.call(player, route, headers=headers, body=body, check=check)
        if status == 200 and not wrong:
            answer = json.loads(data)
            player.game_token = answer["accessToken"]
            player.profile = answer["selectedProfile"]["id"]

    async def register(self, player):
        self.registered += 1
        name = f"sk{self.index}_{self.registered:06d}"
        headers, body = self.json_body({"username": name, "email": f"{name}@soak.example",
                                        "password": self.password})
        status, _ = await self.call(player, ROUTES["register"], headers=headers, body=body)
        if status == 201:
            # A new player logs in at once, on the connection they registered on.
            newcomer = Player(name, self.password, player.address)
            newcomer.conn = player.conn
            await self.web_login(newcomer)

    async def me(self, player):
        def check(status, data):
            return None if json.loads(data)["username"] == player.username else "another user"
        await self.call(player, ROUTES["me"], headers=self.bearer(player.web_token), check=check)

    async def skin(self, player, bad=False):
        data = BAD_SKIN if bad else random.choice(SKINS)
        ctype, body = multipart([], [("skin", "skin.png", "image/png", data)])
        headers = self.bearer(player.web_token) + [("Content-Type", ctype)]
        await self.call(player, ROUTES["skin_bad" if bad else "skin"], headers=headers, body=body)

    async def profile(self, player, unknown=False):
        target_id = uuid.uuid4().hex if unknown else player.profile
        route = ROUTES["profile_unknown" if unknown else "profile"]

        def check(status, data):
            if unknown:
                return None if data == b"" else "a body for an unknown player"
            answer = json.loads(data)
            if answer["id"] != player.profile or answer["properties"][0]["name"] != "textures":
                return "profile of another player"
            return None
        await self.call(player, route, route.path.replace("{uuid}", target_id), check=check)

    async def join(self, player, foreign=False):
        token = player.game_token
        if foreign:
            others = [p for p in self.players if p.game_token and p is not player]
            if not others:
                return
            token = random.choice(others).game_token
        headers, body = self.json_body({"accessToken": token, "selectedProfile": player.profile,
                                        "serverId": "-" + uuid.uuid4().hex[:12]})
        await self.call(player, ROUTES["join_foreign" if foreign else "join"], headers=headers,
                        body=body)

    async def servers(self, player):
        def check(status, data):
            listed = json.loads(data)
            return None if len(listed) == self.args.game_servers else f"{len(listed)} servers"
        await self.call(player, ROUTES["servers"], check=check)

    async def summary(self, player):
        def check(status, data):
            listed = json.loads(data) or []
            names = {m["name"] for m in listed}
            missing = [n for n in self.modpacks[:1] if n not in names]
            return f"summary lacks {missing}" if missing else None
        await self.call(player, ROUTES["summary"], check=check)

    async def manifest(self, player, missing=False):
        name = "no-such-pack" if missing else random.choice(self.modpacks)
        route = ROUTES["manifest_missing" if missing else "manifest"]

        def check(status, data):
            if missing:
                return None
            entries = json.loads(data)
            return None if len(entries) == MODPACK_FILES else f"{len(entries)} files listed"
        await self.call(player, route, route.path.replace("{name}", name), check=check)

    # The administrator's calls go over the calling client's connection: each connection
    # carries one request at a time.
    async def admin_users(self, player, forbidden=False):
        token = player.web_token if forbidden else self.admin.web_token

        def check(status, data):
            if forbidden:
                return None
            listed = json.loads(data)
            return None if any(u["username"] == self.admin.username for u in listed) else \
                "the administrator is not listed"
        await self.call(player, ROUTES["admin_forbidden" if forbidden else "admin_users"],
                        headers=self.bearer(token), check=check)

    async def admin_role(self, player):
        route = ROUTES["admin_role"]
        headers, body = self.json_body({"role": "user"})
        target = route.path.replace("{id}", str(random.choice(self.role_ids)))
        await self.call(player, route, target, self.bearer(self.admin.web_token) + headers, body)

    async def import_modpack(self, player):
        self.imported += 1
        name = f"soak-{self.index}-{self.imported}"
        ctype, body = multipart(
            [("importerType", "simple"), ("importMethod", "file"), ("name", name),
             ("displayName", f"Soak {self.index}/{self.imported}"), ("mcVersion", "1.20.1")],
            [("file", "pack.zip", "application/zip",
              modpack_archive(self.index * 1000000 + self.imported))])
        headers = self.bearer(self.admin.web_token) + [("Content-Type", ctype)]
        # Half of them from a command-line client, which waits for "100 Continue".
        status, _ = await self.call(player, ROUTES["import"], headers=headers, body=body,
                                    expect=random.random() < 0.5)
        if status == 201:
            self.modpacks.append(name)

    async def abandon(self, player):
        """A request whose client goes away: the service must cancel its work and keep going."""
        kind = random.choice(["profile", "servers", "admin_users", "import", "skin"])
        if kind == "profile":
            head = f"GET /sessionserver/session/minecraft/profile/{player.profile} HTTP/1.1\r\n"
            body = b""
        elif kind == "servers":
            head, body = "GET /api/servers HTTP/1.1\r\n", b""
        elif kind == "admin_users":
            head = (f"GET /api/admin/users HTTP/1.1\r\n"
                    f"Authorization: Bearer {self.admin.web_token}\r\n")
            body = b""
        else:
            if kind == "import":
                ctype, full = multipart(
                    [("importerType", "simple"), ("importMethod", "file"), ("name", "abandoned"),
                     ("displayName", "Abandoned"), ("mcVersion", "1.20.1")],
                    [("file", "pack.zip", "application/zip", modpack_archive(random.randrange(5)))])
                path, token = "/api/admin/modpacks/import", self.admin.web_token
            else:
                ctype, full = multipart([], [("skin", "skin.png", "image/png", SKINS[0])])
                path, token = "/api/user/skin", player.web_token
            head = (f"POST {path} HTTP/1.1\r\nAuthorization: Bearer {token}\r\n"
                    f"Content-Type: {ctype}\r\nContent-Length: {len(full)}\r\n")
            body = full[:random.randrange(1, len(full))]  # the rest never comes
        start = time.time()
        try:
            reader, writer = await asyncio.open_connection(HOST, PORT)
        except OSError as e:
            self.stats.record(ROUTES["abandoned"], "connect", start, time.time(), repr(e).encode())
            return
        writer.write(f"{head}Host: {HOST}:{PORT}\r\n\r\n".encode() + body)
        try:
            await writer.drain()
            await asyncio.sleep(random.uniform(0, 0.005))
        except OSError:
            pass
        writer.close()
        self.stats.record(ROUTES["abandoned"], "closed", start, time.time())

    async def health_probe(self, player):
        route = ROUTES["health_probe"]
        start = time.time()
        try:
            reader, writer = await asyncio.open_connection(HOST, PORT)
        except OSError as e:
            self.stats.record(route, "connect", start, time.time(), repr(e).encode())
            return
        try:
            writer.write(b"GET /health HTTP/1.0\r\n\r\n")
            await writer.drain()
            # The whole answer, up to the service closing the connection.
            answer = await asyncio.wait_for(reader.read(-1), REQUEST_TIMEOUT)
        except (OSError, asyncio.TimeoutError) as e:
            writer.close()
            self.stats.record(route, "reset" if isinstance(e, OSError) else "timeout", start,
                              time.time(), repr(e).encode())
            return
        writer.close()
        head, _, body = answer.partition(b"\r\n\r\n")
        try:
            status = int(head.split(b" ", 2)[1])
        except (IndexError, ValueError):
            self.stats.record(route, "protocol", start, time.time(), answer)
            return
        problem = None if body == b"OK" else "not the 2 bytes OK up to the close"
        self.stats.record(route, status, start, time.time(), body, problem)

    async def simple(self, player, route_name):
        await self.call(player, ROUTES[route_name])

    # --- the mix -------------------------------------------------------------------------

    def actions(self):
        """(weight, limiter or None, hashes a password, action) of one client step."""
        return [
            (10, None, False, lambda p: self.simple(p, "health")),
            (1, None, False, self.health_probe),
            (8, None, False, self.servers),
            (5, None, False, self.summary),
            (6, None, False, self.manifest),
            (1, None, False, lambda p: self.manifest(p, missing=True)),
            (10, None, False, self.profile),
            (1, None, False, lambda p: self.profile(p, unknown=True)),
            (8, None, False, self.me),
            (8, None, False, self.join),
            (1, None, False, lambda p: self.join(p, foreign=True)),
            (3, None, False, self.skin),
            (1, None, False, lambda p: self.skin(p, bad=True)),
            (2, self.admin_calls, False, self.admin_users),
            (1, None, False, lambda p: self.admin_users(p, forbidden=True)),
            (2, self.admin_calls, False, self.admin_role),
            (1, self.imports, False, self.import_modpack),
            (1, self.registrations, True, self.register),
            (2, None, True, self.web_login),
            (1, None, True, lambda p: self.web_login(p, wrong=True)),
            (2, None, True, self.game_login),
            (1, None, True, lambda p: self.game_login(p, wrong=True)),
            (1, None, False, lambda p: self.simple(p, "wrong_method")),
            (1, None, False, lambda p: self.simple(p, "not_found")),
            (1, None, False, self.abandon),
        ]

    async def step(self, player, actions, weights):
        for _ in range(8):
            weight, limiter, hashes, action = random.choices(actions, weights)[0]
            if hashes and self.hashing.locked():
                continue  # the hashing share is in use: something cheaper
            if limiter is not None and not limiter.take():
                continue
            if hashes:
                async with self.hashing:
                    await action(player)
            else:
                await action(player)
            return

    async def client(self, player, deadline):
        actions = self.actions()
        weights = [a[0] for a in actions]
        while time.monotonic() < deadline:
            await self.step(player, actions, weights)
            await asyncio.sleep(random.uniform(0, 2 * self.args.think_ms / 1000))
        player.conn.drop()

    async def setup(self):
        await self.web_login(self.admin)
        if self.admin.web_token is None:
            raise SystemExit(f"worker {self.index}: the administrator cannot log in")
        gate = asyncio.Semaphore(self.args.hashing * 2)

        async def login(p):
            async with gate:
                await self.web_login(p)
                await self.game_login(p)
        await asyncio.gather(*(login(p) for p in self.players))
        lost = [p.username for p in self.players if not (p.web_token and p.game_token)]
        if lost:
            raise SystemExit(f"worker {self.index}: {len(lost)} players could not log in: {lost[:3]}")
        await self.import_modpack(self.admin)
        if not self.modpacks:
            raise SystemExit(f"worker {self.index}: the first import failed")
        # The measurement before the load finds no client connection.
        for p in [self.admin] + self.players:
            p.conn.drop()

    async def run(self, go, duration):
        deadline = time.monotonic() + duration
        seated = list(self.players)  # newly registered players join the login pool only
        await asyncio.gather(*(self.client(p, deadline) for p in seated))
        self.admin.conn.drop()


def worker_main(args, index, names, ready, go, out):
    random.seed(os.urandom(16))
    players = [Player(n, args.password, f"10.{200 + index}.{j // 250}.{j % 250 + 1}")
               for j, n in enumerate(names)]
    worker = Worker(args, index, players)
    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(worker.setup())
    except SystemExit as e:
        print(e, file=sys.stderr)
        ready.put((index, False))
        return
    # The set-up's answers count too (they are part of the run's traffic).
    ready.put((index, True))
    go.wait()
    loop.run_until_complete(worker.run(go, args.duration))
    result = worker.stats.to_json()
    result["registered"] = worker.registered
    result["imported"] = len(worker.modpacks)
    with open(out, "w") as f:
        json.dump(result, f)


def load_main(args):
    names = [args.player_format % i for i in range(1, args.clients + 1)]
    workers = max(1, min(args.workers, args.clients))
    ready = multiprocessing.Queue()
    go = multiprocessing.Event()
    procs = []
    for i in range(workers):
        part = names[i::workers]
        out = f"{args.out}.{i}"
        p = multiprocessing.Process(target=worker_main, args=(args, i, part, ready, go, out))
        p.start()
        procs.append((p, out))
    ok = all(ready.get()[1] for _ in procs)
    if not ok:
        go.set()
        for p, _ in procs:
            p.join()
        sys.exit("the driver's set-up failed")
    started = threading_event_on_signal(signal.SIGUSR1)
    with open(args.ready, "w") as f:
        f.write(f"{time.time():.6f}\n")
    while not started.wait(0.2):
        pass
    go.set()
    for p, _ in procs:
        p.join()
    merged = {"counts": defaultdict(Counter), "latency": {}, "unexpected": [], "registered": 0,
              "imported": 0, "workers": workers, "clients": args.clients, "last_expected": {},
              "expected_at": defaultdict(Counter)}
    for p, out in procs:
        if p.exitcode != 0:
            sys.exit(f"a driver worker ended with status {p.exitcode}")
        with open(out) as f:
            part = json.load(f)
        os.unlink(out)
        for route, counts in part["counts"].items():
            merged["counts"][route].update(counts)
        for route, lat in part["latency"].items():
            prev = merged["latency"].get(route)
            merged["latency"][route] = lat if prev is None else {
                k: max(prev[k], lat[k]) for k in lat}
        merged["unexpected"] += part["unexpected"]
        for route, seconds in part["expected_at"].items():
            merged["expected_at"][route].update({int(k): v for k, v in seconds.items()})
        for route, t in part["last_expected"].items():
            merged["last_expected"][route] = max(t, merged["last_expected"].get(route, 0.0))
        merged["registered"] += part["registered"]
        merged["imported"] += part["imported"]
    with open(args.out, "w") as f:
        json.dump(merged, f)


def threading_event_on_signal(signum):
    import threading
    event = threading.Event()
    signal.signal(signum, lambda *_: event.set())
    return event


# ---------------------------------------------------------------------------------------------
# Attack: hostile clients beside the legitimate load, and what a legitimate client meets while
# they are at it. The hostile side and the measuring side run in processes of their own, so that
# the attacker's busy event loop never shows up in the legitimate client's figures.

# The stalled clients connect from loopback addresses of their own: each has a port range of its
# own, enough for their churn when the service closes them.
STALL_SOURCES = [f"127.1.0.{i}" for i in range(1, 17)]
HAMMER_ADDRESS = "10.66.0.%d"  # the login hammering's client addresses, as X-Real-IP
FLOOD_ADDRESS = "10.66.1.1"
PROBE_ADDRESS = "10.77.0.1"    # the legitimate login's
HEALTH_EVERY = 0.02            # seconds between two /health probes
LOGIN_EVERY = 1.0              # seconds between two legitimate logins


def raise_descriptor_limit():
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def percentile(values, q):
    if not values:
        return 0.0
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


class Stalled:
    """`target` connections that send part of a request header, then one more header line every
    10 s and nothing else; reopened, at most `reopen_rate` a second, when the service closes
    them (as an attacker would)."""

    def __init__(self, target, reopen_rate=1000):
        import select
        self.select = select
        self.target, self.reopen_rate = target, reopen_rate
        self.open = {}  # descriptor -> socket
        self.epoll = select.epoll()
        self.opened = self.closed_by_server = self.connect_failed = 0
        self.answers = Counter()  # the statuses the service answered them with before closing
        self.peak = 0
        self.peak_at = 0.0
        self.connecting = 0
        self.serial = 0

    async def connect_one(self, loop):
        import socket
        self.serial += 1
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        try:
            sock.bind((STALL_SOURCES[self.serial % len(STALL_SOURCES)], 0))
            await asyncio.wait_for(loop.sock_connect(sock, (HOST, PORT)), 10)
            sock.send(b"GET /health HTTP/1.1\r\nHost: soak\r\nUser-Agent: stalled\r\n")
        except (OSError, asyncio.TimeoutError):
            sock.close()
            self.connect_failed += 1
            return
        self.open[sock.fileno()] = sock
        self.epoll.register(sock.fileno(), self.select.EPOLLIN | self.select.EPOLLRDHUP)
        self.opened += 1
        if len(self.open) > self.peak:
            self.peak, self.peak_at = len(self.open), time.time()

    def reap(self):
        for fd, _ in self.epoll.poll(0):
            sock = self.open.pop(fd, None)
            if sock is None:
                continue
            self.epoll.unregister(fd)
            try:
                data = sock.recv(64)
            except OSError:
                data = b""
            if data.startswith(b"HTTP/1.1 "):
                self.answers[data[9:12].decode("latin-1")] += 1
            sock.close()
            self.closed_by_server += 1

    def trickle(self):
        for fd, sock in list(self.open.items()):
            try:
                sock.send(b"X-Stall: 1\r\n")
            except OSError:
                pass  # the next reap finds it closed

    async def run(self, stop):
        loop = asyncio.get_running_loop()
        gate = asyncio.Semaphore(256)
        pending = set()
        filled = False
        allowance, last = 0.0, time.monotonic()
        next_trickle = time.monotonic() + 10

        async def one():
            async with gate:
                await self.connect_one(loop)

        while not stop.is_set():
            self.reap()
            now = time.monotonic()
            allowance = min(self.reopen_rate, allowance + (now - last) * self.reopen_rate)
            last = now
            missing = self.target - len(self.open) - len(pending)
            if not filled:
                room = missing  # the first fill goes as fast as the connects do
                filled = self.opened + self.connect_failed >= self.target
            else:
                room = min(missing, int(allowance))
                allowance -= max(room, 0)
            for _ in range(max(room, 0)):
                t = asyncio.ensure_future(one())
                pending.add(t)
                t.add_done_callback(pending.discard)
            if now >= next_trickle:
                self.trickle()
                next_trickle = now + 10
            await asyncio.sleep(0.05)
        for t in list(pending):
            t.cancel()
        await asyncio.gather(*pending, return_exceptions=True)
        self.reap()
        for sock in self.open.values():
            sock.close()
        self.open.clear()

    def result(self):
        return {"target": self.target, "peak": self.peak, "peak_at": self.peak_at,
                "opened": self.opened, "closed_by_server": self.closed_by_server,
                "connect_failed": self.connect_failed, "answers": dict(self.answers)}


async def chunk_flood(kind, budget, rate, stats, stop):
    """One connection after another that sends a chunked body whose chunk-size line never ends
    (an endless extension) or whose trailer never ends, each up to `budget` bytes at `rate`
    bytes a second; the service should cut it off early."""
    head = ("POST /api/login HTTP/1.1\r\nHost: soak\r\nContent-Type: application/json\r\n"
            f"X-Real-IP: {FLOOD_ADDRESS}\r\nTransfer-Encoding: chunked\r\n\r\n").encode()
    if kind == "extension":
        start, piece = head + b"1;ext=", b"x" * 65536
    else:
        start, piece = head + b"0\r\n", b"X-Trailer: " + b"y" * 53 + b"\r\n"
        piece = piece * (65536 // len(piece))
    while not stop.is_set():
        try:
            reader, writer = await asyncio.open_connection(HOST, PORT)
        except OSError:
            stats["connect_failed"] += 1
            await asyncio.sleep(0.5)
            continue
        stats["connections"] += 1
        answer = asyncio.ensure_future(reader.read(4096))
        sent, cut = 0, False
        try:
            writer.write(start)
            while sent < budget and not stop.is_set() and not answer.done():
                writer.write(piece)
                await writer.drain()
                sent += len(piece)
                await asyncio.sleep(len(piece) / rate)
        except OSError:
            cut = True
        if answer.done() or cut:
            stats["cut_off"] += 1
            stats["cut_after_max"] = max(stats["cut_after_max"], sent)
            data = answer.result() if answer.done() and not answer.exception() else b""
            status = data[9:12].decode("latin-1") if data.startswith(b"HTTP/1.1 ") else "closed"
            stats["answers " + status] += 1
        elif sent >= budget:
            stats["budget_spent"] += 1  # the service was still reading
        stats["bytes"] += sent
        answer.cancel()
        writer.close()


async def hammer(address, victims, stats, stop):
    """Wrong passwords, as fast as answers come, for other players' accounts and for names
    that do not exist, on both login routes from one address."""
    conn = Connection()
    n = 0
    while not stop.is_set():
        n += 1
        name = random.choice(victims) if n % 2 else f"ghost{random.randrange(10**9)}"
        game = (n // 2) % 2 == 1
        if game:
            path, body = "/authserver/authenticate", {"username": name, "password": f"guess{n}",
                                                      "clientToken": "hammer"}
        else:
            path, body = "/api/login", {"login": name, "password": f"guess{n}"}
        headers = [("Content-Type", "application/json"), ("X-Real-IP", address)]
        try:
            status, fields, _ = await asyncio.wait_for(
                conn.request("POST", path, headers, json.dumps(body).encode()), REQUEST_TIMEOUT)
        except (TransportError, asyncio.TimeoutError):
            conn.drop()
            stats["transport"] += 1
            await asyncio.sleep(0.1)
            continue
        throttled = " throttled" if "retry-after" in fields else ""
        stats[f"{'game' if game else 'web'} {status}{throttled}"] += 1
    conn.drop()


async def attack_side(args, begin, end):
    await asyncio.sleep(max(0.0, begin - time.time()))
    stop = asyncio.Event()
    stalled = Stalled(args.stalled)
    floods = Counter(cut_after_max=0)
    hammering = Counter()
    victims = [args.victim_format % i for i in range(1, args.victims + 1)]
    tasks = [asyncio.ensure_future(stalled.run(stop))]
    for i in range(args.floods):
        kind = "extension" if i % 2 == 0 else "trailer"
        tasks.append(asyncio.ensure_future(
            chunk_flood(kind, args.flood_budget_mib << 20, args.flood_rate_mib << 20, floods, stop)))
    for a in range(args.hammer_addresses):
        for _ in range(args.hammer_concurrency):
            tasks.append(asyncio.ensure_future(
                hammer(HAMMER_ADDRESS % (a + 1), victims, hammering, stop)))
    await asyncio.sleep(max(0.0, end - time.time()))
    stop.set()
    await asyncio.gather(*tasks)
    return {"stalled": stalled.result(), "floods": dict(floods), "hammer": dict(hammering)}


async def measuring_side(args, begin, end):
    """/health on a kept-alive connection every 20 ms, a legitimate login every second (web and
    game in turn), and the service's RSS, from `args.calm` seconds before the attack to its end."""
    health, logins, rss = [], [], []
    server_probe = {}

    def phase(t):
        return "calm" if t < begin else "attack"

    async def health_loop():
        conn = Connection()
        while time.time() < end:
            start = time.time()
            try:
                status, _, data = await asyncio.wait_for(conn.request("GET", "/health"), 5)
                ok = status == 200 and data == b"OK"
            except (TransportError, asyncio.TimeoutError):
                conn.drop()
                ok = False
            health.append((phase(start), time.time() - start, ok))
            await asyncio.sleep(max(0.0, HEALTH_EVERY - (time.time() - start)))
        conn.drop()

    async def login_loop():
        conn = Connection()
        n = 0
        while time.time() < end:
            n += 1
            game = n % 2 == 0
            if game:
                path, body = "/authserver/authenticate", {
                    "username": args.probe_user, "password": args.password,
                    "clientToken": "probe"}
            else:
                path, body = "/api/login", {"login": args.probe_user, "password": args.password}
            headers = [("Content-Type", "application/json"), ("X-Real-IP", PROBE_ADDRESS)]
            start = time.time()
            try:
                status, _, _ = await asyncio.wait_for(
                    conn.request("POST", path, headers, json.dumps(body).encode()), 10)
            except (TransportError, asyncio.TimeoutError) as e:
                conn.drop()
                status = getattr(e, "kind", "timeout")
            logins.append((phase(start), "game" if game else "web", status, time.time() - start))
            await asyncio.sleep(max(0.0, LOGIN_EVERY - (time.time() - start)))
        conn.drop()

    async def rss_loop():
        probed = False
        while time.time() < end:
            try:
                with open(f"/proc/{args.server_pid}/status") as f:
                    kib = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
                rss.append((time.time(), kib))
            except (OSError, StopIteration):
                pass
            # The service's descriptors once the attack is in full swing.
            if not probed and time.time() >= begin + 0.6 * (end - begin):
                probed = True
                try:
                    server_probe.update(probe(args.server_pid, args.pg_port))
                except OSError:
                    pass
            await asyncio.sleep(0.5)

    await asyncio.gather(health_loop(), login_loop(), rss_loop())
    return {"health": health, "logins": logins, "rss": rss, "server_probe": server_probe}


async def reference_side(args, begin, end):
    """The reference for the login's time: one cost-12 bcrypt on this host, in this process,
    once a second over the same span. A login costs one such comparison; what the host's other
    work does to it, it does to this too."""
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        import crypt
    setting = "$2b$12$" + "soakreferencesaltsoakr"[:22]
    timings = []
    while time.time() < end:
        start = time.time()
        crypt.crypt(args.password, setting)
        timings.append(("calm" if start < begin else "attack", time.time() - start))
        await asyncio.sleep(max(0.0, LOGIN_EVERY - (time.time() - start)))
    return {"reference": timings}


def attack_process(side, args, begin, end, out):
    raise_descriptor_limit()
    random.seed(os.urandom(16))
    fn = {"attack": attack_side, "measure": measuring_side, "reference": reference_side}[side]
    result = asyncio.new_event_loop().run_until_complete(fn(args, begin, end))
    with open(out, "w") as f:
        json.dump(result, f)


def attack_main(args):
    limit = raise_descriptor_limit()
    if limit < args.stalled + 1024:
        sys.exit(f"the descriptor limit {limit} leaves no room for {args.stalled} stalled clients")
    begin = time.time() + args.calm
    end = begin + args.duration
    procs = []
    for side in ("attack", "measure", "reference"):
        out = f"{args.out}.{side}"
        p = multiprocessing.Process(target=attack_process, args=(side, args, begin, end, out))
        p.start()
        procs.append((p, out))
    merged = {"calm_start": begin - args.calm, "attack_start": begin, "attack_end": end,
              "login_failures_per_minute": args.login_failures,
              "hammer_addresses": args.hammer_addresses,
              "hammer_concurrency": args.hammer_concurrency, "floods_run": args.floods,
              "flood_budget_mib": args.flood_budget_mib}
    for p, out in procs:
        p.join()
        if p.exitcode != 0:
            sys.exit(f"an attack process ended with status {p.exitcode}")
        with open(out) as f:
            merged.update(json.load(f))
        os.unlink(out)
    with open(args.out, "w") as f:
        json.dump(merged, f)


# ---------------------------------------------------------------------------------------------
# Probe: what the service holds.


def tcp_sockets(pid):
    """inode -> (local port, remote port, state) of the process's network namespace."""
    out = {}
    for table in ("tcp", "tcp6"):
        try:
            with open(f"/proc/{pid}/net/{table}") as f:
                next(f)
                for line in f:
                    cols = line.split()
                    lport = int(cols[1].rsplit(":", 1)[1], 16)
                    rport = int(cols[2].rsplit(":", 1)[1], 16)
                    out[cols[9]] = (lport, rport, cols[3])
        except FileNotFoundError:
            pass
    return out


def probe(pid, pg_port):
    kinds = Counter()
    deleted = []
    tcp = tcp_sockets(pid)
    pg = http = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:
            continue
        m = re.match(r"socket:\[(\d+)\]", target)
        if m:
            kinds["socket"] += 1
            lport, rport, state = tcp.get(m.group(1), (0, 0, ""))
            if rport == pg_port:
                pg += 1
            elif lport == PORT and state != "0A":  # 0A: listening
                http += 1
        elif target.startswith("pipe:"):
            kinds["pipe"] += 1
        elif target.startswith("anon_inode:"):
            kinds[target.split(":", 1)[1].strip("[]")] += 1
        else:
            kinds["file"] += 1
            if target.endswith(" (deleted)"):
                deleted.append(target)
    status = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, v = line.split(":", 1)
            status[k] = v.strip()
    return {"time": time.time(), "fds": sum(kinds.values()), "kinds": dict(kinds),
            "pg_sockets": pg, "http_sockets": http, "deleted_open": deleted,
            "rss_kib": int(status["VmRSS"].split()[0]), "threads": int(status["Threads"])}


# ---------------------------------------------------------------------------------------------
# Report.

# Descriptors that may appear between the quiet measurement and the one before the load without
# being a leak: none are expected (pools and thread pools are all built at start-up), but a
# connection of the two database pools may be opened or closed in between; those are counted
# apart, against the pools' limit.
FD_TOLERANCE = 2


# One request-log line: date, time, the quoted request line, peer, status, size and duration.
REQUEST_LINE = re.compile(r'^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "[A-Z]+ .*" from \S+ - \d{3} \d+B in ')


def parse_time(text):
    # RFC 3339 with up to nine fraction digits; datetime takes six.
    m = re.match(r"(.*T\d\d:\d\d:\d\d)(\.\d+)?(Z|[+-]\d\d:\d\d)$", text)
    frac = (m.group(2) or ".0")[:7]
    zone = "+00:00" if m.group(3) == "Z" else m.group(3)
    return datetime.fromisoformat(m.group(1) + frac + zone).timestamp()


def read_kv(path):
    out = {}
    with open(path) as f:
        for line in f:
            if "=" in line:
                k, v = line.rstrip("\n").split("=", 1)
                out[k] = v
    return out


class Checks:
    def __init__(self):
        self.failed = []
        self.lines = []

    def check(self, ok, what):
        self.lines.append(("ok  " if ok else "FAIL") + "  " + what)
        if not ok:
            self.failed.append(what)
        return ok


def report_attack(args, a, load_start, checks, out):
    begin, end = a["attack_start"], a["attack_end"]
    st, fl, hm = a["stalled"], a["floods"], a["hammer"]
    out.append(f"attack for {end - begin:.0f} s from load +{begin - load_start:.0f} s "
               f"(measured from {begin - a['calm_start']:.0f} s before it):")
    answers = " ".join(f"{k}:{v}" for k, v in sorted(st["answers"].items())) or "none"
    out.append(f"  stalled clients: {st['target']} wanted, {st['peak']} open at once at most, "
               f"{st['opened']} opened, {st['closed_by_server']} closed by the service "
               f"(answers {answers}), {st['connect_failed']} connects failed or timed out")
    sp = a.get("server_probe") or {}
    if sp:
        out.append(f"  the service meanwhile: {sp['fds']} descriptors, {sp['http_sockets']} client "
                   f"connections, {sp['rss_kib'] / 1024:.0f} MiB, {sp['threads']} threads")
    flood_answers = " ".join(f"{k[8:]}:{v}" for k, v in sorted(fl.items())
                             if k.startswith("answers ")) or "none"
    out.append(f"  chunk floods: {a['floods_run']} at a time, {fl.get('connections', 0)} "
               f"connections, {fl.get('bytes', 0) / (1 << 20):.0f} MiB sent; "
               f"{fl.get('cut_off', 0)} cut off by the service (after {fl.get('cut_after_max', 0) >> 10} "
               f"KiB at most; answers {flood_answers}), {fl.get('budget_spent', 0)} took their "
               f"whole {a['flood_budget_mib']} MiB")
    admitted = hm.get("web 401", 0) + hm.get("game 403", 0)
    refused = hm.get("web 429 throttled", 0) + hm.get("game 403 throttled", 0)
    total = sum(hm.values())
    out.append(f"  login hammering from {a['hammer_addresses']} addresses, "
               f"{a['hammer_concurrency']} at a time each: {total} attempts, "
               + " ".join(f"{k}:{v}" for k, v in sorted(hm.items())))
    # What the throttle may let through: each address's burst, then five times the per-name
    # allowance a minute.
    n = a["login_failures_per_minute"]
    bound = a["hammer_addresses"] * (n + 5 * n * (end - begin) / 60 + 2)
    if n > 0:
        checks.check(refused > 0 and admitted <= bound and hm.get("transport", 0) == 0,
                     f"login hammering throttled: {admitted} wrong passwords checked (at most "
                     f"{bound:.0f}: {n} at once and {5 * n} a minute per address), {refused} "
                     f"refused unchecked, {hm.get('transport', 0)} without an answer")

    def lat(phase):
        return [x[1] for x in a["health"] if x[0] == phase]
    calm, during = lat("calm"), lat("attack")
    failed = [x for x in a["health"] if not x[2]]
    p99 = percentile(during, 0.99) * 1000
    out.append(f"  /health every {HEALTH_EVERY * 1000:.0f} ms on a kept-alive connection: p50 "
               f"{percentile(calm, 0.5) * 1000:.1f} / p99 {percentile(calm, 0.99) * 1000:.1f} ms "
               f"before, p50 {percentile(during, 0.5) * 1000:.1f} / p99 {p99:.1f} / max "
               f"{max(during, default=0) * 1000:.1f} ms during ({len(during)} probes)")
    checks.check(during and not failed and p99 <= args.attack_health_p99_ms,
                 f"/health answers during the attack: p99 {p99:.1f} ms (limit "
                 f"{args.attack_health_p99_ms:.0f}), {len(failed)} not answered OK")
    def times(rows, phase):
        return [x[-1] for x in rows if x[0] == phase]
    logins = [x for x in a["logins"] if x[0] == "attack"]
    bad = [x for x in logins if x[2] != 200]
    slowest = max((x[3] for x in logins), default=0) * 1000
    calm_logins, ref, calm_ref = (times(a["logins"], "calm"), times(a["reference"], "attack"),
                                  times(a["reference"], "calm"))
    ref_p50 = percentile(ref, 0.5) * 1000
    out.append(f"  a legitimate login every {LOGIN_EVERY:.0f} s (web and game in turn, from an "
               f"address of its own): p50 {percentile(calm_logins, 0.5) * 1000:.0f} / slowest "
               f"{max(calm_logins, default=0) * 1000:.0f} ms before, p50 "
               f"{percentile([x[3] for x in logins], 0.5) * 1000:.0f} / slowest {slowest:.0f} ms "
               f"during ({len(logins)} logins)" + (f"; not 200: {bad[:3]}" if bad else ""))
    out.append(f"  reference, one cost-12 bcrypt on this host: p50 "
               f"{percentile(calm_ref, 0.5) * 1000:.0f} ms before, p50 {ref_p50:.0f} / slowest "
               f"{max(ref, default=0) * 1000:.0f} ms during")
    # A login is one such comparison and a few milliseconds: 1 s leaves room for what the load's
    # own logins queue ahead of it. A host whose other work slows bcrypt itself (the reference)
    # moves the limit with it.
    limit = max(args.attack_login_ms, 4 * ref_p50)
    checks.check(logins and not bad and slowest <= limit,
                 f"a legitimate login during the attack: all {len(logins)} logged in, the slowest "
                 f"in {slowest:.0f} ms (limit {limit:.0f}: {args.attack_login_ms:.0f} ms, or 4 "
                 f"times the reference when the host is slower)")
    before = [k for t, k in a["rss"] if t < begin]
    peak = max((k for t, k in a["rss"] if t >= begin), default=0)
    base = max(before, default=peak)
    out.append(f"  RSS: {base / 1024:.0f} MiB before the attack, peak {peak / 1024:.0f} MiB during "
               f"it (sampled every 0.5 s)")
    allowance = args.attack_rss_kib_per_stalled * st["target"] + args.attack_rss_mib * 1024
    checks.check(peak - base <= allowance,
                 f"memory bounded under attack: the peak {(peak - base) / 1024:.0f} MiB above "
                 f"what the service held before it (limit {allowance / 1024:.0f} MiB: "
                 f"{args.attack_rss_kib_per_stalled} KiB per stalled client and "
                 f"{args.attack_rss_mib} MiB)")
    if a["floods_run"] > 0:
        checks.check(fl.get("cut_off", 0) > 0 and fl.get("budget_spent", 0) == 0,
                     f"chunk floods cut off: {fl.get('cut_off', 0)} of "
                     f"{fl.get('connections', 0)} connections closed or answered before their "
                     f"{a['flood_budget_mib']} MiB, {fl.get('budget_spent', 0)} read whole")


def report_main(args):
    d = args.dir
    ev = read_kv(os.path.join(d, "events"))
    with open(os.path.join(d, "results.json")) as f:
        res = json.load(f)
    probes = {}
    for name in ("before", "end", "after"):
        with open(os.path.join(d, f"probe-{name}.json")) as f:
            probes[name] = json.load(f)
    attack = None
    if os.path.exists(os.path.join(d, "attack.json")):
        with open(os.path.join(d, "attack.json")) as f:
            attack = json.load(f)
    samples = []
    if os.path.exists(os.path.join(d, "rss.txt")):
        with open(os.path.join(d, "rss.txt")) as f:
            samples = [tuple(map(float, line.split())) for line in f if line.strip()]
    checks = Checks()
    out = []

    down, up = float(ev["outage_start"]), float(ev["outage_up"])
    recovery = float(ev["recovery_limit"])
    window_end = up + recovery

    # --- answers ---
    total = sum(sum(c.values()) for c in res["counts"].values())
    duration = float(ev["load_end"]) - float(ev["load_start"])
    out.append(f"load: {res['clients']} clients in {res['workers']} processes for "
               f"{duration:.0f} s, {total} requests ({total / max(duration, 1):.0f}/s); "
               f"{res['registered']} registrations tried, {res['imported']} modpacks imported")
    out.append(f"{'route':<20} {'answers by status':<44} {'p50 ms':>8} {'p99 ms':>8} {'max ms':>8}")
    for name in ROUTES:
        counts = res["counts"].get(name, {})
        lat = res["latency"].get(name, {"p50": 0, "p99": 0, "max": 0})
        text = " ".join(f"{s}:{n}" for s, n in sorted(counts.items()))
        out.append(f"{name:<20} {text:<44} {lat['p50'] * 1000:8.1f} {lat['p99'] * 1000:8.1f} "
                   f"{lat['max'] * 1000:8.1f}")

    outside, during, transport = [], Counter(), []
    last_outage_answer = defaultdict(float)
    for u in res["unexpected"]:
        route = ROUTES[u["route"]]
        status = u["status"]
        in_window = u["end"] >= down and u["start"] <= window_end
        if isinstance(status, str):
            transport.append(u)
        elif u["problem"] is not None:
            outside.append(u)
        elif in_window and status in route.outage:
            during[(u["route"], status)] += 1
            last_outage_answer[u["route"]] = max(last_outage_answer[u["route"]], u["end"])
        else:
            outside.append(u)
    checks.check(not transport, f"no connection resets, time-outs or broken answers "
                 f"({len(transport)} seen)")
    for u in transport[:5]:
        out.append(f"  transport: {u['route']} {u['status']} {u['body']!r} at {u['start']:.3f}")
    fives = [u for u in outside if isinstance(u["status"], int) and u["status"] >= 500]
    checks.check(not fives, f"no 5xx outside the database outage ({len(fives)} seen)")
    checks.check(not outside, f"every answer outside the outage is the expected one "
                 f"({len(outside)} others)")
    for u in outside[:8]:
        out.append(f"  unexpected: {u['route']} {u['status']} {u['problem'] or ''} "
                   f"{u['body']!r} at {u['start'] - down:+.3f} s from the outage")

    # --- the outage ---
    out.append(f"database down for {up - down:.1f} s (stop at load +{down - float(ev['load_start']):.0f} s); "
               "answers meanwhile: " + (", ".join(f"{r} {s}:{n}" for (r, s), n in sorted(during.items()))
                                        or "none"))
    health_bad = {s: n for s, n in res["counts"].get("health", {}).items() if s != "200"}
    checks.check(not health_bad, f"/health answers 200 throughout, the outage included "
                 f"(others: {health_bad or 'none'})")
    checks.check(sum(during.values()) > 0, "the outage was seen: routes that need the database "
                 "gave their database-failure answers")
    db_routes = [n for n, r in ROUTES.items() if r.needs_db]
    seen_failing = sorted({r for r, _ in during})
    out.append(f"routes that answered the outage: {' '.join(seen_failing)}")
    # Recovery: per route, the first whole second after the database came back with an answer as
    # before the outage; the slowest route decides.
    back = {}
    for name in seen_failing:
        seconds = [int(t) for t in res["expected_at"].get(name, {}) if int(t) >= int(up)]
        back[name] = min(seconds) + 1 - up if seconds else float("inf")
    slowest = max(back, key=back.get) if back else None
    worst = back[slowest] if slowest else 0.0
    last = max(last_outage_answer.values(), default=up) - up
    checks.check(slowest is not None and worst <= recovery,
                 f"full service back without a restart: every route answered as before within "
                 f"{max(worst, 0):.0f} s of the database (slowest {slowest}; limit "
                 f"{recovery:.0f} s); the last outage answer came {last:+.1f} s from it")
    # Every route answered as before once the recovery limit had passed.
    missing = [n for n in ROUTES if res["last_expected"].get(n, 0.0) <= window_end]
    checks.check(not missing, "every route answers as before after the outage" +
                 (f" (not: {', '.join(missing)})" if missing else ""))

    # --- poller ---
    silenced = ev["silenced_server"]
    silence_at = float(ev["silenced_at"])
    polled, warned, errors = defaultdict(list), defaultdict(list), []
    logged = 0
    with open(os.path.join(d, "server.log"), errors="replace") as f:
        for line in f:
            if REQUEST_LINE.match(line):
                logged += 1
                continue
            if not line.startswith('{"time"'):
                continue
            try:
                rec = json.loads(line)
            except ValueError:
                continue
            msg = rec.get("msg", "")
            t = parse_time(rec["time"])
            if msg == "Poller: successfully polled server":
                polled[rec["server"]].append(t)
            elif msg == "Poller: failed to ping server":
                warned[rec["server"]].append((t, rec.get("level"), rec.get("error", "")))
            elif rec.get("level") == "ERROR":
                errors.append((t, msg, rec.get("error", "")))
    names = ev["game_servers"].split()
    cycles_after = [t for t in polled.get(names[0], []) if t > silence_at]
    out.append(f"poller: {', '.join(f'{n} {len(polled.get(n, []))} polls' for n in names)}; "
               f"{silenced} silenced at load +{silence_at - float(ev['load_start']):.0f} s")
    checks.check(all(polled.get(n) and polled[n][0] < silence_at for n in names),
                 "the first poll cycle stored every game server")
    late = [w for w in warned.get(silenced, []) if w[0] > silence_at]
    checks.check(bool(late) and all(w[1] == "WARN" for w in late),
                 f"the poller logs a WARN for the silent {silenced} "
                 f"({len(late)}: {late[0][2] if late else 'none'})")
    others = [n for n in names if n != silenced]
    fresh = all(len([t for t in polled.get(n, []) if t > silence_at]) >= max(1, len(late))
                for n in others)
    checks.check(fresh and len(cycles_after) >= 1,
                 f"the others stay fresh: polled in each of the {len(late)} cycles after")
    wrongly = [n for n in others if warned.get(n)]
    checks.check(not wrongly, f"no WARN for the answering servers ({wrongly or 'none'})")
    db_rows = json.load(open(os.path.join(d, "servers-after.json")))
    stale_ok = db_rows[silenced] is not None and db_rows[silenced] < silence_at
    fresh_rows = all(db_rows[n] is not None and db_rows[n] > silence_at for n in others)
    checks.check(stale_ok and fresh_rows, "stored statuses: the silent one keeps its old "
                 "last_polled_at, the others are newer than the silencing")

    # --- log ---
    outage_errors = [e for e in errors if down - 1 <= e[0] <= window_end]
    other_errors = [e for e in errors if e not in outage_errors]
    checks.check(not other_errors, f"no ERROR records outside the outage ({len(other_errors)}; "
                 f"{len(outage_errors)} during it)")
    for e in other_errors[:5]:
        out.append(f"  error record: {e[1]} {e[2]}")
    answered = sum(n for route, c in res["counts"].items() if route != "abandoned"
                   for status, n in c.items() if status.isdigit())
    checks.check(logged >= answered, f"the request log has a line for every answer "
                 f"({logged} lines, {answered} answers to the driver)")
    with open(os.path.join(d, "server.err"), errors="replace") as f:
        err_text = f.read()
    checks.check("panic:" not in err_text, "no panic report on standard error")
    checks.check(not re.search(r"AddressSanitizer|LeakSanitizer|runtime error:", err_text),
                 "no sanitizer report on standard error")

    # --- resources ---
    b, e, a = probes["before"], probes["end"], probes["after"]
    pg_limit = int(ev["pg_conn_limit"])
    out.append("resources        fds  (pg sockets, http sockets)  pg_stat_activity  RSS MiB  threads")
    for name, p in (("before load", b), ("end of load", e), ("after quiet", a)):
        out.append(f"  {name:<13} {p['fds']:5d}  ({p['pg_sockets']:3d}, {p['http_sockets']:4d})"
                   f"{int(ev['pg_' + name.split()[0]]):22d}  {p['rss_kib'] / 1024:7.1f}  "
                   f"{p['threads']:7d}")
    own_before = b["fds"] - b["pg_sockets"]
    own_after = a["fds"] - a["pg_sockets"]
    checks.check(own_after <= own_before + FD_TOLERANCE,
                 f"no leaked descriptors: {own_after} besides database sockets after the quiet "
                 f"period, {own_before} before the load (tolerance {FD_TOLERANCE})")
    checks.check(a["http_sockets"] == 0, f"no client connection left open ({a['http_sockets']})")
    checks.check(not a["deleted_open"], f"no removed file held open ({a['deleted_open'][:3]})")
    pg_after = int(ev["pg_after"])
    checks.check(a["pg_sockets"] == pg_after and pg_after <= pg_limit,
                 f"no leaked database connections: {a['pg_sockets']} sockets, {pg_after} in "
                 f"pg_stat_activity, limit {pg_limit} (three pools: requests, store lock, "
                 f"poll lock)")
    tmp_left = ev.get("tmp_left", "0")
    checks.check(tmp_left == "0", f"no temporary files left ({tmp_left})")

    # Memory: the plateau is the highest RSS in the first half of the load, after its first 10 s
    # (the allocator's per-thread arenas, the pools' connections and their statement caches are
    # all in use by then). A leak shows as growth beyond it by the end that the quiet period does
    # not give back. The allowance, 10 % and 16 MiB, covers the arenas' wobble under a mix whose
    # bodies range from 2 bytes to 100 KiB (a few MiB in practice); a leak of some 30 bytes a
    # request exceeds it over the second half of a 3-minute run (about half a million requests).
    load_start, load_end = float(ev["load_start"]), float(ev["load_end"])
    # After an attack, the plateau is measured from 10 s after it: what the allocator kept of the
    # attack's memory is part of it (the attack's own peak is judged above).
    settled = load_start if attack is None else float(attack["attack_end"])
    mid = settled + (load_end - settled) / 2
    first_half = [r for t, r in samples if settled + 10 <= t <= mid]
    plateau = max(first_half) if first_half else e["rss_kib"]
    limit = plateau * (1 + args.rss_growth) + args.rss_slack_mib * 1024
    out.append(f"RSS: plateau {plateau / 1024:.1f} MiB (highest of the first half of the load"
               f"{' after the attack' if attack else ''}), "
               f"end {e['rss_kib'] / 1024:.1f}, after quiet {a['rss_kib'] / 1024:.1f}, "
               f"limit {limit / 1024:.1f} (plateau + {args.rss_growth * 100:.0f}% + "
               f"{args.rss_slack_mib} MiB)")
    if args.sanitized:
        # The sanitizer keeps freed blocks in quarantine (up to 256 MiB): RSS says nothing.
        out.append("RSS not judged: a sanitizer build")
    else:
        checks.check(e["rss_kib"] <= limit and a["rss_kib"] <= limit,
                     "memory back to its plateau: no growth beyond it by the end or after the "
                     "quiet period")

    # --- the attack ---
    if attack is not None:
        report_attack(args, attack, float(ev["load_start"]), checks, out)

    # --- stores ---
    integrity = read_kv(os.path.join(d, "integrity"))
    checks.check(integrity.get("store_bad") == "0" and integrity.get("textures_bad") == "0",
                 f"stores intact: {integrity.get('store_files')} modpack files and "
                 f"{integrity.get('textures_files')} skins named by the rows, each present with its "
                 f"digest (missing or damaged: {integrity.get('store_bad')}, "
                 f"{integrity.get('textures_bad')})")

    # --- the process ---
    checks.check(ev.get("alive_at_end") == "1", "the service was alive at the end")
    checks.check(ev.get("exit_status") == "0",
                 f"a final SIGTERM ends it with status 0 (status {ev.get('exit_status')})")

    print("\n".join(out))
    print("\n".join(checks.lines))
    if checks.failed:
        print(f"soak: {len(checks.failed)} of {len(checks.lines)} checks failed")
        return 1
    print(f"soak: all {len(checks.lines)} checks passed")
    return 0


# ---------------------------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="cmd", required=True)
    load = sub.add_parser("load")
    load.add_argument("--clients", type=int, default=200)
    load.add_argument("--workers", type=int, default=4)
    load.add_argument("--duration", type=float, required=True)
    load.add_argument("--ready", required=True)
    load.add_argument("--out", required=True)
    load.add_argument("--player-format", default="soak_u%04d")
    load.add_argument("--admin", default="soakadmin")
    load.add_argument("--password", required=True)
    load.add_argument("--role-ids", type=lambda s: tuple(map(int, s.split("-"))), required=True)
    load.add_argument("--game-servers", type=int, required=True)
    load.add_argument("--think-ms", type=float, default=20)
    load.add_argument("--close-share", type=float, default=0.05)
    load.add_argument("--hashing", type=int, default=2, help="bcrypt requests at once per worker")
    load.add_argument("--import-rate", type=float, default=0.25, help="per second per worker")
    load.add_argument("--register-rate", type=float, default=0.5, help="per second per worker")
    load.add_argument("--admin-rate", type=float, default=2, help="per second per worker")
    at = sub.add_parser("attack")
    at.add_argument("--out", required=True)
    at.add_argument("--duration", type=float, required=True, help="seconds of attack")
    at.add_argument("--calm", type=float, default=5, help="seconds measured before it")
    at.add_argument("--server-pid", type=int, required=True)
    at.add_argument("--pg-port", type=int, required=True)
    at.add_argument("--password", required=True)
    at.add_argument("--probe-user", default="soak_probe")
    at.add_argument("--victim-format", default="soak_v%04d")
    at.add_argument("--victims", type=int, default=100)
    at.add_argument("--stalled", type=int, default=10000)
    at.add_argument("--floods", type=int, default=4)
    at.add_argument("--flood-budget-mib", type=int, default=64, help="bytes per flood connection")
    at.add_argument("--flood-rate-mib", type=int, default=8, help="per second per connection")
    at.add_argument("--hammer-addresses", type=int, default=4)
    at.add_argument("--hammer-concurrency", type=int, default=4, help="requests at once each")
    at.add_argument("--login-failures", type=int, default=10,
                    help="the service's LOGIN_FAILURES_PER_MINUTE")
    pr = sub.add_parser("probe")
    pr.add_argument("pid", type=int)
    pr.add_argument("pg_port", type=int)
    rep = sub.add_parser("report")
    rep.add_argument("--dir", required=True)
    rep.add_argument("--rss-growth", type=float, default=0.10)
    rep.add_argument("--rss-slack-mib", type=int, default=16)
    rep.add_argument("--sanitized", action="store_true")
    rep.add_argument("--attack-rss-mib", type=int, default=64,
                     help="memory the attack may add to what the service held before it, "
                          "besides what its stalled clients may take")
    rep.add_argument("--attack-rss-kib-per-stalled", type=int, default=16)
    rep.add_argument("--attack-health-p99-ms", type=float, default=100)
    rep.add_argument("--attack-login-ms", type=float, default=1000)
    args = parser.parse_args()
    if args.cmd == "load":
        load_main(args)
    elif args.cmd == "attack":
        attack_main(args)
    elif args.cmd == "probe":
        print(json.dumps(probe(args.pid, args.pg_port)))
    else:
        sys.exit(report_main(args))


if __name__ == "__main__":
    main()
