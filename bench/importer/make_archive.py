#!/usr/bin/env python3
"""make_archive.py OUT [TOTAL_BYTES] [FILES]: a modpack-like archive of deflated entries.

About two thirds of the content is incompressible (like the jars of mods), the rest text that
deflates well (like configuration); sizes vary from a few KiB to a few MiB, with one file of
32 MiB so that "the largest file" is clearly larger than the read pieces.
"""
import os
import random
import sys
import zipfile

out = sys.argv[1]
total = int(sys.argv[2]) if len(sys.argv) > 2 else 1 << 30
count = int(sys.argv[3]) if len(sys.argv) > 3 else 5000
rng = random.Random(42)

largest = min(32 << 20, total // 4)
weights = [rng.lognormvariate(0, 1.2) for _ in range(count - 1)]
scale = (total - largest) / sum(weights)
sizes = [largest] + [max(1, int(w * scale)) for w in weights]
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
         for _ in range(4096)]
prose = b" ".join(rng.choice(words) for _ in range(1 << 20))  # about 6 MiB

with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as zf:
    for i, size in enumerate(sizes):
        text = i % 3 == 2
        name = f"{'config' if text else 'mods'}/{i // 100:02d}/file-{i:05d}.{'toml' if text else 'jar'}"
        with zf.open(name, "w", force_zip64=size > (1 << 30)) as w:
            left = size
            while left > 0:
                n = min(left, 1 << 20)
                if text:
                    # Distinct per file and piece, so every file is new content for the store.
                    at = rng.randrange(len(prose) - n) if len(prose) > n else 0
                    chunk = (b"# %d %d\n" % (i, left) + prose[at:at + n])[:n]
                else:
                    chunk = os.urandom(n)
                w.write(chunk)
                left -= n
