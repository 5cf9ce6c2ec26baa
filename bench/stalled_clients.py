#!/usr/bin/env python3
"""Holds many stalled HTTP clients open against a server and times /health (and login) beside them.

    bench/stalled_clients.py [--port 8080] [--clients 10000] [--seconds 40] [--login USER:PASSWORD]
                             [--pid SERVER_PID] [--ready FILE]

Half of the clients send nothing, half a request header that never ends (a request line and 1 KiB
of one field). Whichever the server closes is opened again at once, as an attacker would, so the
number held stays near --clients for --seconds. Meanwhile one thread times GET /health, each on a
new connection, and a kept-alive connection times it too (opened again when the server closed it
while idle, as a browser or proxy would); with --login, POST /api/login as well.
The last line is the summary: `STALLED key=value ...` (latencies in milliseconds; the server's
resident memory before and after the clients came, with --pid). --ready names a file written once
every client is open, for a script that measures alongside. Loopback only; standard library only.
"""

import argparse
import json
import resource
import selectors
import socket
import threading
import time

PARTIAL = b"GET /health HTTP/1.1\r\nHost: stalled\r\nX-Stalled: " + b"s" * 1024


def rss_kib(pid):
    if not pid:
        return 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def percentile(values, p):
    if not values:
        return -1.0
    values = sorted(values)
    return values[min(len(values) - 1, int(p / 100 * len(values)))]


def exchange(sock, request):
    """Sends one request and reads one answer whose body has a Content-Length; the status."""
    sock.sendall(request)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the answer")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed in the body")
        body += chunk
    return int(head.split()[1])


class Probe(threading.Thread):
    def __init__(self, host, port, login, until):
        super().__init__(daemon=True)
        self.host, self.port, self.login, self.until = host, port, login, until
        self.fresh, self.kept, self.logins, self.failures = [], [], [], []
        self.failed = {"new": 0, "kept": 0, "login": 0}
        self.kept_closed = 0  # the kept-alive connection closed by the server while idle

    def timed(self, kind, out, fn):
        start = time.monotonic()
        try:
            status = fn()
            if status != 200:
                self.failed[kind] += 1
                self.failures.append(f"{kind}: status {status}")
        except OSError as e:
            self.failed[kind] += 1
            self.failures.append(f"{kind}: {e}")
        out.append((time.monotonic() - start) * 1000)

    def run(self):
        health = f"GET /health HTTP/1.1\r\nHost: {self.host}\r\n\r\n".encode()
        login = None
        if self.login:
            user, _, password = self.login.partition(":")
            body = json.dumps({"login": user, "password": password}).encode()
            login = (f"POST /api/login HTTP/1.1\r\nHost: {self.host}\r\nContent-Type: application/json\r\n"
                     f"Content-Length: {len(body)}\r\n\r\n").encode() + body
        kept = [socket.create_connection((self.host, self.port), timeout=10)]

        def on_kept():
            # A server may close an idle kept-alive connection; a client then opens another, as
            # browsers and proxies do. Only the request on the new one counts.
            try:
                return exchange(kept[0], health)
            except OSError:
                self.kept_closed += 1
                kept[0].close()
                kept[0] = socket.create_connection((self.host, self.port), timeout=10)
                return exchange(kept[0], health)

        while time.monotonic() < self.until:
            def fresh():
                with socket.create_connection((self.host, self.port), timeout=10) as s:
                    return exchange(s, health)
            self.timed("new", self.fresh, fresh)
            self.timed("kept", self.kept, on_kept)
            if login and len(self.logins) < 20:
                def log_in():
                    with socket.create_connection((self.host, self.port), timeout=30) as s:
                        return exchange(s, login)
                self.timed("login", self.logins, log_in)
            time.sleep(0.01)
        kept[0].close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=8080)
    ap.add_argument("--clients", type=int, default=10000)
    ap.add_argument("--seconds", type=float, default=40)
    ap.add_argument("--login")
    ap.add_argument("--pid", type=int)
    ap.add_argument("--ready")
    args = ap.parse_args()
    if args.host not in ("127.0.0.1", "localhost", "::1"):
        ap.error("loopback only")

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    rss_before = rss_kib(args.pid)
    sel = selectors.DefaultSelector()
    stats = {"opened": 0, "closed_by_server": 0, "refused": 0}

    def open_one(index):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex((args.host, args.port))
        sel.register(s, selectors.EVENT_WRITE, index)

    def pump(timeout):
        for key, events in sel.select(timeout):
            s, index = key.fileobj, key.data
            if events & selectors.EVENT_WRITE:
                err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err:
                    stats["refused"] += 1
                    sel.unregister(s)
                    s.close()
                    open_one(index)
                    continue
                stats["opened"] += 1
                if index % 2:
                    try:
                        s.send(PARTIAL)
                    except OSError:
                        pass
                sel.modify(s, selectors.EVENT_READ, index)
                continue
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if not data:
                stats["closed_by_server"] += 1
                sel.unregister(s)
                s.close()
                open_one(index)

    for i in range(args.clients):
        open_one(i)
        if i % 200 == 199:
            pump(0)
    deadline = time.monotonic() + 60
    while stats["opened"] < args.clients and time.monotonic() < deadline:
        pump(0.1)
    rss_held = rss_kib(args.pid)
    if args.ready:
        with open(args.ready, "w") as f:
            f.write(f"{stats['opened']}\n")

    until = time.monotonic() + args.seconds
    probe = Probe(args.host, args.port, args.login, until)
    probe.start()
    while time.monotonic() < until:
        pump(0.2)
    probe.join()
    held = sum(1 for key in sel.get_map().values() if key.events == selectors.EVENT_READ)
    fields = {
        "held": held, "opened": stats["opened"], "closed_by_server": stats["closed_by_server"],
        "refused": stats["refused"],
        "health_new_p50": percentile(probe.fresh, 50), "health_new_p99": percentile(probe.fresh, 99),
        "health_new_max": max(probe.fresh, default=-1), "health_kept_p50": percentile(probe.kept, 50),
        "health_kept_p99": percentile(probe.kept, 99), "health_kept_max": max(probe.kept, default=-1),
        "health_probes": len(probe.fresh) + len(probe.kept),
        "login_p50": percentile(probe.logins, 50), "login_max": max(probe.logins, default=-1),
        "logins": len(probe.logins), "kept_closed_while_idle": probe.kept_closed,
        "failed_new": probe.failed["new"], "failed_kept": probe.failed["kept"],
        "failed_login": probe.failed["login"],
        "rss_kib_before": rss_before, "rss_kib_held": rss_held,
    }
    print("STALLED " + " ".join(f"{k}={v:.2f}" if isinstance(v, float) else f"{k}={v}"
                                for k, v in fields.items()))
    if probe.failures:
        print("first failures: " + "; ".join(probe.failures[:5]))


if __name__ == "__main__":
    main()
