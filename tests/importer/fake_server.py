#!/usr/bin/env python3
"""A small HTTP server on 127.0.0.1 for the importer tests.

  fake_server.py ROUTES_JSON REQUEST_LOG [HOST]

Listens on HOST (default 127.0.0.1; any loopback address will do) and prints its port, then serves until killed. For each request it appends one JSON
line {"path", "headers"} to REQUEST_LOG and reads ROUTES_JSON afresh: an object from the request
target (path and query, as sent) to an answer:
  status      (default 200)       reason      reason phrase (default: the standard one)
  body        text                body_b64    bytes in Base64
  body_file   a file to send      repeat      {"byte": "a", "count": N}
  headers     extra answer headers
  redirect    an address for Location (status 302 unless given)
  delay       seconds to wait before answering
  length      a Content-Length to claim instead of the true one (the connection then closes)
  require     {"header": "value"}: answer 403 unless the request carries them
Unknown targets get 404.
"""
import base64
import http.server
import json
import sys
import time

ROUTES, LOG = sys.argv[1], sys.argv[2]
HOST = sys.argv[3] if len(sys.argv) > 3 else "127.0.0.1"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def handle(self):
        try:
            super().handle()
        except (BrokenPipeError, ConnectionResetError):
            pass  # a client that gave up (time limits, refused bodies)

    def do_GET(self):
        with open(LOG, "a") as f:
            f.write(json.dumps({"path": self.path,
                                "headers": {k.lower(): v for k, v in self.headers.items()}}) + "\n")
        with open(ROUTES) as f:
            routes = json.load(f)
        r = routes.get(self.path)
        if r is None:
            return self.answer(404, None, b"not found\n", {})
        if r.get("delay"):
            time.sleep(r["delay"])
        for name, value in r.get("require", {}).items():
            if self.headers.get(name) != value:
                return self.answer(403, None, b'{"error":"forbidden"}', {})
        headers = dict(r.get("headers", {}))
        status = r.get("status", 200)
        if "redirect" in r:
            headers["Location"] = r["redirect"]
            status = r.get("status", 302)
        if "body_b64" in r:
            body = base64.b64decode(r["body_b64"])
        elif "body_file" in r:
            body = open(r["body_file"], "rb").read()
        elif "repeat" in r:
            body = r["repeat"]["byte"].encode() * r["repeat"]["count"]
        else:
            body = r.get("body", "").encode()
        self.answer(status, r.get("reason"), body, headers, r.get("length"))

    def answer(self, status, reason, body, headers, length=None):
        self.send_response(status, reason)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        if length is not None:
            self.close_connection = True
        for k, v in headers.items():
            self.send_header(k, v)
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass


server = http.server.ThreadingHTTPServer((HOST, 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
