"""Writes the archives the zip tests read, into the directory given as the only argument.

Most come from Python's zipfile, an independent writer; damaged ones are patched copies; the
full ZIP64 layout and odd names are written by hand.
"""
import os
import warnings
import struct
import sys
import zipfile
import zlib

out = sys.argv[1]
warnings.simplefilter("ignore")  # dup-names.zip repeats a name on purpose


def path(name):
    return os.path.join(out, name)


def info(name, system, attr, method=zipfile.ZIP_STORED):
    zi = zipfile.ZipInfo(name, date_time=(2024, 1, 2, 3, 4, 6))
    zi.create_system = system
    zi.external_attr = attr
    zi.compress_type = method
    return zi


def nested():
    with zipfile.ZipFile(path("nested.zip"), "w") as z:
        z.writestr(info("config/", 3, (0o40755 << 16) | 0x10), b"")
        z.writestr(info("config/a.txt", 3, 0o100644 << 16, zipfile.ZIP_DEFLATED), b"alpha\n" * 50)
        z.writestr(info("config/sub/deep/b.json", 3, 0o100644 << 16), b'{"b": 1}')
        z.writestr(info("mods/x.jar", 0, 0x20, zipfile.ZIP_DEFLATED), bytes(range(256)) * 400)
        z.writestr(info("empty.txt", 3, 0o100644 << 16), b"")
        z.writestr(info("empty-deflated.txt", 3, 0o100644 << 16, zipfile.ZIP_DEFLATED), b"")
        z.writestr(info("copy/a.txt", 3, 0o100644 << 16), b"alpha\n" * 50)


def attrs():
    S_DIR, S_FILE = 0o40755 << 16, 0o100644 << 16
    with zipfile.ZipFile(path("attrs.zip"), "w") as z:
        for name, system, attr in [
            ("unix-dir", 3, S_DIR),
            ("unix-file-with-dos-bit", 3, S_FILE | 0x10),
            ("dos-dir", 0, 0x10),
            ("dos-file", 0, 0x20),
            ("ntfs-dir", 10, 0x10),
            ("vfat-dir", 14, 0x10),
            ("macos-dir", 19, S_DIR),
            ("macos-file", 19, S_FILE),
            ("other-system-dir-bits", 18, S_DIR | 0x10),
            ("slash-dir/", 3, S_FILE),
        ]:
            z.writestr(info(name, system, attr), b"")


def zip64_forced():
    with zipfile.ZipFile(path("zip64-forced.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in [("big/one.bin", b"one" * 1000), ("two.txt", b"two")]:
            with z.open(name, "w", force_zip64=True) as f:
                f.write(data)


def zip64_many():
    # More entries than the classic end record can count: zipfile then writes the ZIP64 end record.
    with zipfile.ZipFile(path("zip64-many.zip"), "w") as z:
        for i in range(65537):
            z.writestr(info("f/%05d" % i, 3, 0o100644 << 16), b"%d" % i if i % 1000 == 0 else b"")


def handmade(name, entries, zip64):
    """entries: (name bytes, data, method, crc override or None)."""
    blob = bytearray()
    central = bytearray()
    for ename, data, method, crc in entries:
        comp = data
        if method == 8:
            c = zlib.compressobj(9, zlib.DEFLATED, -15)
            comp = c.compress(data) + c.flush()
        crc = zlib.crc32(data) if crc is None else crc
        offset = len(blob)
        if zip64:
            extra = struct.pack("<HHQQ", 1, 16, len(data), len(comp))
            blob += struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, method, 0, 0x21, crc,
                                0xFFFFFFFF, 0xFFFFFFFF, len(ename), len(extra))
            blob += ename + extra + comp
            cextra = struct.pack("<HHQQQ", 1, 24, len(data), len(comp), offset)
            central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 45, 45, 0, method,
                                   0, 0x21, crc, 0xFFFFFFFF, 0xFFFFFFFF, len(ename), len(cextra),
                                   0, 0, 0, 0o100644 << 16, 0xFFFFFFFF)
            central += ename + cextra
        else:
            blob += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, method, 0, 0x21, crc,
                                len(comp), len(data), len(ename), 0)
            blob += ename + comp
            central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 20, 20, 0, method,
                                   0, 0x21, crc, len(comp), len(data), len(ename), 0, 0, 0, 0,
                                   0o100644 << 16, offset)
            central += ename
    cd_offset = len(blob)
    blob += central
    n = len(entries)
    if zip64:
        eocd64 = len(blob)
        blob += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, n, n, len(central),
                            cd_offset)
        blob += struct.pack("<IIQI", 0x07064B50, 0, eocd64, 1)
        blob += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF,
                            0xFFFFFFFF, 0)
    else:
        blob += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, n, n, len(central), cd_offset, 0)
    with open(path(name), "wb") as f:
        f.write(blob)


def central_records(data):
    """(offset of the central record, offset of the local header) for every entry."""
    eocd = data.rfind(b"PK\x05\x06")
    count, size, start = struct.unpack_from("<HII", data, eocd + 10)
    records, p = [], start
    for _ in range(count):
        assert data[p:p + 4] == b"PK\x01\x02"
        nlen, xlen, clen = struct.unpack_from("<HHH", data, p + 28)
        (local,) = struct.unpack_from("<I", data, p + 42)
        records.append((p, local))
        p += 46 + nlen + xlen + clen
    return records


def patched(src, dst, entry, crc=None, size=None, comp_size=None, data_xor=None):
    data = bytearray(open(path(src), "rb").read())
    cd, local = central_records(data)[entry]
    for at, crc_off in ((cd, 16), (local, 14)):
        if crc is not None:
            struct.pack_into("<I", data, at + crc_off, crc)
        if comp_size is not None:
            struct.pack_into("<I", data, at + crc_off + 4, comp_size)
        if size is not None:
            struct.pack_into("<I", data, at + crc_off + 8, size)
    if data_xor is not None:
        nlen, xlen = struct.unpack_from("<HH", data, local + 26)
        start = local + 30 + nlen + xlen
        for i in range(start + 2, start + 12):
            data[i] ^= data_xor
    open(path(dst), "wb").write(data)


def one(name, data, method):
    with zipfile.ZipFile(path(name), "w") as z:
        z.writestr(info("a.bin", 3, 0o100644 << 16, method), data)
        z.writestr(info("after.txt", 3, 0o100644 << 16), b"after")


nested()
attrs()
zip64_forced()
zip64_many()
handmade("zip64-full.zip", [(b"dir/data.bin", bytes(range(256)) * 64, 8, None),
                            (b"stored.txt", b"stored in zip64", 0, None)], True)
handmade("nul-name.zip", [(b"a\x00../../evil", b"x", 0, None)], False)
handmade("bad-crc-handmade.zip", [(b"c.txt", b"content", 0, 0x12345678)], False)

text = b"hello world, " * 200
one("stored.zip", text, zipfile.ZIP_STORED)
one("deflated.zip", text, zipfile.ZIP_DEFLATED)
one("zeros.zip", bytes(64 << 20), zipfile.ZIP_DEFLATED)
patched("stored.zip", "crc-stored.zip", 0, crc=0xDEADBEEF)
patched("deflated.zip", "crc-deflated.zip", 0, crc=0xDEADBEEF)
# A bomb that claims to be small: 64 MiB of zeros recorded as 100 bytes.
patched("zeros.zip", "size-small-deflated.zip", 0, size=100)
patched("deflated.zip", "size-large-deflated.zip", 0, size=len(text) + 1000)
patched("deflated.zip", "size-short-by-one-deflated.zip", 0, size=len(text) - 1)
patched("stored.zip", "size-large-stored.zip", 0, size=len(text) + 5, comp_size=len(text) + 5)
patched("deflated.zip", "corrupt-deflated.zip", 0, data_xor=0x55)
one("bzip2.zip", text, zipfile.ZIP_BZIP2)
one("lzma.zip", text, zipfile.ZIP_LZMA)

with zipfile.ZipFile(path("dup-names.zip"), "w") as z:
    z.writestr(info("same.txt", 3, 0o100644 << 16), b"first")
    z.writestr(info("same.txt", 3, 0o100644 << 16), b"second")
with zipfile.ZipFile(path("no-entries.zip"), "w"):
    pass

whole = open(path("nested.zip"), "rb").read()
open(path("truncated-half.zip"), "wb").write(whole[: len(whole) // 2])
open(path("truncated-end.zip"), "wb").write(whole[:-10])
open(path("truncated-central.zip"), "wb").write(
    whole[: central_records(whole)[2][0]] + whole[whole.rfind(b"PK\x05\x06"):])
# Entries each too small for the ratio rule of one entry that together expand a thousandfold.
with zipfile.ZipFile(path("dense-many.zip"), "w") as z:
    for i in range(40):
        z.writestr(info("d/%02d.bin" % i, 3, 0o100644 << 16, zipfile.ZIP_DEFLATED), bytes(768 << 10))
# An end record claiming far more entries than the archive holds.
claims = bytearray(whole)
at = claims.rfind(b"PK\x05\x06")
struct.pack_into("<HH", claims, at + 8, 60000, 60000)
open(path("claims-many.zip"), "wb").write(claims)
open(path("not-a-zip.zip"), "wb").write(b"this is plain text, no archive\n" * 10)
open(path("zero-bytes.zip"), "wb").close()
