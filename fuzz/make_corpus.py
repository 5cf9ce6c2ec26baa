#!/usr/bin/env python3
"""Writes the seed corpus under fuzz/corpus/<target>/: a few small, valid inputs per target, laid
out the way each target reads its input (FuzzedDataProvider takes strings from the front and
numbers from the back)."""

import base64
import hashlib
import hmac
import io
import json
import os
import struct
import sys
import zipfile
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


class Input:
    """Front: strings and the remaining bytes; back: numbers, in the order they are taken."""

    def __init__(self):
        self.front = b""
        self.back = []

    def number(self, value, lo, hi):
        span = hi - lo
        n = 0
        while n < 8 and (span >> (8 * n)) > 0:
            n += 1
        v = value - lo
        # Bytes are taken from the end, most significant first.
        self.back.extend((v >> (8 * (n - 1 - i))) & 0xFF for i in range(n))
        return self

    def boolean(self, b):
        self.back.append(1 if b else 0)
        return self

    def string(self, s):  # ConsumeRandomLengthString: '\\' doubled, ended by '\\' and another byte
        self.front += s.replace(b"\\", b"\\\\") + b"\\ "
        return self

    def rest(self, data):
        self.front += data
        return self.finish()

    def finish(self):
        return self.front + bytes(reversed(self.back))


def write(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def json_request():
    docs = [
        (0, {"username": "steve", "email": "steve@example.com", "password": "hunter22"}),
        (1, {"LOGIN": "steve", "password": "x"}),
        (2, {"role": "admin"}),
        (3, {"agent": {"name": "Minecraft", "version": 1}, "username": "steve",
             "password": "hunter22", "clientToken": "abc", "requestUser": True}),
        (4, {"accessToken": "0f1e", "selectedProfile": "0123456789abcdef0123456789abcdef",
             "serverId": "-5a"}),
        (5, {"minecraft": {"version": "1.20.1", "modLoaders": [{"id": "forge-47", "primary": True}]},
             "manifestType": "minecraftModpack", "manifestVersion": 1, "name": "Pack",
             "files": [{"projectID": 1, "fileID": 2, "required": True}], "overrides": "overrides"}),
        (6, {"formatVersion": 1, "game": "minecraft", "versionId": "1", "name": "P",
             "files": [{"path": "mods/a.jar", "hashes": {"sha1": "00", "sha512": "11"},
                        "env": {"client": "required", "server": "optional"},
                        "downloads": ["https://cdn.example/a.jar"], "fileSize": 10}],
             "dependencies": {"minecraft": "1.20.1"}}),
        (8, {"data": [{"id": 5, "fileName": "pack.zip", "downloadUrl": "https://x/y.zip"}],
             "pagination": {"totalCount": 1}}),
    ]
    for record, doc in docs:
        body = json.dumps(doc).encode() + b" trailing"
        write("json_request", f"record-{record}", Input().number(record, 0, 255).boolean(False)
              .number(0, 0, 4).rest(body))
    write("json_request", "pieces", Input().number(2, 0, 255).boolean(True).number(40, 0, 300)
          .number(3, 0, 4).number(7, 1, 64).number(2, 1, 64).number(3, 1, 64)
          .rest(b'  {"role" : "u\\u00e9\\ud83d\\ude00"}'))
    write("json_request", "number", Input().number(1, 0, 255).boolean(False).number(0, 0, 4).rest(b"-12.5e3"))


def multipart():
    def body(parts, nl=b"\r\n"):
        out = b""
        for headers, content in parts:
            out += b"--XyZ" + nl + nl.join(headers) + nl + nl + content + nl
        return out + b"--XyZ--" + nl

    def seed(b, sink=False, content_type=None):
        i = Input()
        i.number(64, 0, 256).number(1024, 0, 4096).number(8, 0, 16).number(512, 0, 1024)
        i.boolean(sink)
        i.number(2, 1, 4).number(7, 1, 80).number(33, 1, 80)
        i.boolean(content_type is not None)
        if content_type is not None:
            i.string(content_type)
        i.string(b"skin")
        return i.rest(b)

    form = body([
        ([b'Content-Disposition: form-data; name="source"'], b"upload"),
        ([b'Content-Disposition: form-data; name="skin"; filename="skin.png"',
          b"Content-Type: image/png"], b"\x89PNG\r\n\x1a\n" + bytes(range(200))),
    ])
    write("multipart", "form", seed(form))
    write("multipart", "sink", seed(form, sink=True))
    write("multipart", "lf", seed(body([([b'Content-Disposition: form-data; name="a"'], b"1")], b"\n")))
    write("multipart", "rfc2231", seed(body([(
        [b"Content-Disposition: form-data; name=\"f\"; filename*=UTF-8''%C3%A9.zip"], b"PK")]),
        content_type=b'multipart/form-data; boundary="XyZ"'))


def png():
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    sig = b"\x89PNG\r\n\x1a\n"
    idat = chunk(b"IDAT", zlib.compress(b"\0" * 10)) + chunk(b"IEND", b"")

    def seed(data, pieces=(5, 13)):
        i = Input().number(1, 0, 3).number(len(pieces), 1, 4)
        for p in pieces:
            i.number(p, 1, 40)
        return i.rest(data)

    write("png_header", "rgba", seed(sig + chunk(b"IHDR", struct.pack(">IIBBBBB", 64, 64, 8, 6, 0, 0, 0)) + idat))
    write("png_header", "palette", seed(sig + chunk(b"IHDR", struct.pack(">IIBBBBB", 64, 32, 4, 3, 0, 0, 1))
                                        + chunk(b"PLTE", bytes(9)) + chunk(b"tRNS", b"\0") + idat))
    write("png_header", "grey", seed(sig + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 16, 0, 0, 0, 0)) + idat, (1,)))


def varint(v):
    v &= 0xFFFFFFFF
    out = b""
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def frame(pid, body):
    rest = varint(pid) + body
    return varint(len(rest)) + rest


def mcping():
    status = json.dumps({"version": {"name": "1.20.4", "protocol": 765},
                         "players": {"max": 20, "online": 3},
                         "description": {"text": "\u00a7aHello"}}).encode()
    stream = frame(0, varint(len(status)) + status) + frame(1, struct.pack(">q", 1700000000))

    def seed(data, full, pieces, ops):
        i = Input().boolean(full)
        if not full:
            i.number(300, 0, 300)
        i.number(len(pieces), 1, 4)
        for p in pieces:
            i.number(p, 1, 32)
        i.number(len(ops), 0, 64)
        return i.rest(bytes(ops) + data)

    write("mcping_frame", "status-pong", seed(stream, True, (3, 17), [1, 3]))
    write("mcping_frame", "small-bound", seed(stream, False, (1,), [0, 2, 1]))
    write("mcping_frame", "handshake", seed(frame(0, varint(764) + varint(9) + b"localhost" +
                                                  struct.pack(">H", 25565) + varint(1)) + frame(0, b""),
                                            True, (2,), [0, 1, 2, 0]))


def mcping_exchange():
    status = json.dumps({"description": "hi", "players": {"max": 1, "online": 0}}).encode()
    packet = frame(0, varint(len(status)) + status)
    write("mcping_exchange", "echo", Input().boolean(True).string(packet).finish())
    write("mcping_exchange", "pong-in-status", Input().boolean(False).string(packet + frame(1, bytes(8))).finish())
    write("mcping_exchange", "own-pong", Input().boolean(False).string(packet).rest(frame(1, struct.pack(">q", 5))))
    write("mcping_exchange", "split", Input().boolean(True).string(packet[:7]).finish())


def chat():
    docs = [
        {"description": "A \u00a7lbold\u00a7r \u00a7x\u00a7f\u00a7f\u00a70\u00a70\u00a70\u00a70 server"},
        {"description": {"text": "Hi ", "bold": True, "color": "#ff8800",
                         "extra": [{"text": "there", "italic": True, "color": "gold"}, "!"]},
         "players": {"max": 100, "online": 7}, "version": {"name": "Paper 1.20.4", "protocol": 765}},
        {"description": {"translate": "multiplayer.player.joined", "with": [{"text": "Steve"}]}},
        {"description": [{"text": "a", "underlined": True, "strikethrough": True, "obfuscated": True},
                         {"text": "b", "clickEvent": {"action": "open_url", "value": "x"},
                          "hoverEvent": {"action": "show_text", "contents": {"text": "h"}}}]},
        {"description": {"text": "%1$s %%", "font": "minecraft:uniform", "insertion": "i"}},
    ]
    for n, d in enumerate(docs):
        write("chat_motd", f"status-{n}", json.dumps(d, ensure_ascii=n % 2 == 0).encode())


def jwt():
    secret = b"fuzzing-secret"

    def b64(b):
        return base64.urlsafe_b64encode(b).rstrip(b"=")

    def token(claims, alg="HS256"):
        h = b64(json.dumps({"alg": alg, "typ": "JWT"}).encode())
        p = b64(json.dumps(claims).encode())
        digest = {"HS256": hashlib.sha256, "HS384": hashlib.sha384, "HS512": hashlib.sha512}[alg]
        return h + b"." + p + b"." + b64(hmac.new(secret, h + b"." + p, digest).digest())

    claims = {"user_id": 7, "role": "admin", "iat": 1699990000, "exp": 1700259200}
    write("jwt_verify", "raw-hs256", Input().number(0, 0, 2).boolean(False).rest(token(claims)))
    write("jwt_verify", "raw-hs512", Input().number(0, 0, 2).boolean(False).rest(token(claims, "HS512")))
    write("jwt_verify", "raw-header", Input().number(0, 0, 2).boolean(True)
          .rest(b"Bearer " + token({"role": "user"}, "HS384")))
    write("jwt_verify", "header", Input().number(1, 0, 2).boolean(False).string(b'{"alg":"HS384","kid":1}')
          .number(1, 0, 2).rest(json.dumps({"nbf": 1699999999.5, "a": [1.5, None, {"b": "\u2028"}]}).encode()))
    write("jwt_verify", "payload", Input().number(2, 0, 2).boolean(False).number(0, 0, 2)
          .rest(json.dumps({"exp": 1e9, "user_id": 1}).encode()))


def router():
    targets = [
        ("GET", b"/health"), ("POST", b"/api/register"), ("GET", b"/api/launcher/modpacks/pack%20one/manifest"),
        ("GET", b"/api/launcher/modpacks/summary?x=1"), ("PATCH", b"/api/admin/users/12/role"),
        ("GET", b"/api/admin/users/"), ("DELETE", b"/sessionserver/session/minecraft/profile/abc"),
        ("GET", b"http://localhost:8080/api/user/me"), ("POST", b"/api/user/skin"),
        ("GET", b"/api/launcher/modpacks/a%2Fb/manifest"),
        # The administrators' routes, and the import path beside a modpack id.
        ("PATCH", b"/api/admin/modpacks/import"), ("GET", b"/api/admin/modpacks/import/abc-1"),
        ("PATCH", b"/api/admin/modpacks/7"), ("DELETE", b"/api/admin/servers/3"),
        ("GET", b"/api/admin/servers/"), ("POST", b"/api/admin/modpacks/import/"),
    ]
    methods = ["CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT", "TRACE"]
    for n, (m, t) in enumerate(targets):
        write("router", f"target-{n}", Input().boolean(n % 3 == 0).boolean(True)
              .number(methods.index(m), 0, 8).rest(t))
    write("router", "odd-method", Input().boolean(False).boolean(False).string(b"BREW").rest(b"/api/login"))


def zips():
    def archive(entries, method=zipfile.ZIP_DEFLATED):
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", method) as z:
            for name, data in entries:
                # A fixed date keeps the seeds the same on every run.
                z.writestr(zipfile.ZipInfo(name, (2024, 1, 1, 0, 0, 0)), data, method)
        return buf.getvalue()

    write("zip_import", "simple", archive([("config/a.txt", b"alpha" * 20), ("mods/", b""),
                                           ("mods/b.jar", b"PK\x03\x04 not really")]))
    write("zip_import", "stored", archive([("options.txt", b"fov:70\n"), ("empty", b"")], zipfile.ZIP_STORED))
    manifest = json.dumps({"minecraft": {"version": "1.20.1"}, "name": "P", "files": [],
                           "overrides": "over"}).encode()
    write("zip_import", "curseforge", archive([("manifest.json", manifest), ("over/config/x.cfg", b"x=1"),
                                               ("over/", b"")]))
    index = json.dumps({"formatVersion": 1, "game": "minecraft", "files": []}).encode()
    write("zip_import", "modrinth", archive([("modrinth.index.json", index),
                                             ("overrides/resourcepacks/r.zip", b"r" * 100)]))


if __name__ == "__main__":
    for make in (json_request, multipart, png, mcping, mcping_exchange, chat, jwt, router, zips):
        make()
    sys.exit(0)
