#!/usr/bin/env python3
"""Writes a ZIP archive described by a JSON document (first argument) to a path (second).

The document is a list of entries, each an object with:
  name          entry name, written as given
  data          text content (UTF-8), or
  data_b64      content in Base64, or
  repeat        {"byte": "a", "count": N}: N copies of one byte, written in pieces
  method        "stored" (default), "deflate" or "bzip2"
  system        creator system in "version made by" (3 Unix by default, 0 MS-DOS, ...)
  attr          external attributes (default: a regular Unix file, 0644)
  zip64         true to force ZIP64 extra fields for this entry
  damage        "crc": flip one content byte after writing (stored entries), or
                "size": record a smaller uncompressed size than the content has
"""
import base64
import json
import struct
import sys
import zipfile

METHODS = {"stored": zipfile.ZIP_STORED, "deflate": zipfile.ZIP_DEFLATED, "bzip2": zipfile.ZIP_BZIP2}


def content(e):
    if "data_b64" in e:
        return base64.b64decode(e["data_b64"])
    if "repeat" in e:
        return None
    return e.get("data", "").encode()


def main():
    spec = json.load(open(sys.argv[1]))
    out = sys.argv[2]
    damages = []
    with zipfile.ZipFile(out, "w", allowZip64=True) as zf:
        for e in spec:
            info = zipfile.ZipInfo(e["name"], date_time=(2024, 1, 2, 3, 4, 6))
            info.compress_type = METHODS[e.get("method", "stored")]
            info.create_system = e.get("system", 3)
            info.external_attr = e.get("attr", 0o100644 << 16)
            data = content(e)
            with zf.open(info, "w", force_zip64=e.get("zip64", False)) as w:
                if data is None:
                    piece = e["repeat"]["byte"].encode() * (1 << 20)
                    left = e["repeat"]["count"]
                    while left > 0:
                        n = min(left, len(piece))
                        w.write(piece[:n])
                        left -= n
                else:
                    w.write(data)
            if "damage" in e:
                damages.append((e["name"], e["damage"]))
    for name, kind in damages:
        damage(out, name, kind)


def damage(path, name, kind):
    with zipfile.ZipFile(path) as zf:
        info = zf.getinfo(name)
    raw = bytearray(open(path, "rb").read())
    off = info.header_offset
    name_len, extra_len = struct.unpack_from("<HH", raw, off + 26)
    data_off = off + 30 + name_len + extra_len
    if kind == "crc":
        raw[data_off] ^= 0xFF
    elif kind == "size":
        # Both the local header and the central record claim one byte less.
        struct.pack_into("<I", raw, off + 22, info.file_size - 1)
        cd = raw.find(b"PK\x01\x02")
        while cd >= 0:
            n_len = struct.unpack_from("<H", raw, cd + 28)[0]
            if raw[cd + 46:cd + 46 + n_len] == name.encode():
                struct.pack_into("<I", raw, cd + 24, info.file_size - 1)
                break
            cd = raw.find(b"PK\x01\x02", cd + 4)
    else:
        raise SystemExit("unknown damage " + kind)
    open(path, "wb").write(raw)


main()
