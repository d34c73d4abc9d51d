#!/usr/bin/env python3
"""Recomputes the expected bits of pow_retarget.json.

A model of the linearly weighted retarget written from its description
alone, in plain Python integers: it reads each case's entries and checks the
committed "want". Exits non-zero on any difference.

    python3 pow_retarget.py [path/to/pow_retarget.json]
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tallwick_layouts as tl  # noqa: E402
from tallwick_layouts import target_from_bits  # noqa: E402

U64 = 2**64 - 1
U256 = 2**256 - 1
U512 = 2**512 - 1
WINDOW = 60


def bits_from_target(t):
    if t == 0:
        return 0x1010000
    s = (t.bit_length() + 7) // 8
    m = t << (8 * (3 - s)) if s < 3 else t >> (8 * (s - 3))
    if m & 0x800000:
        m >>= 8
        s += 1
    return s << 24 | m


def next_bits(entries, n_window, spacing, limit_bits):
    window = entries[-(n_window + 1):]
    n = len(window)
    if n < 2:
        return limit_bits
    prev = window[0][0]
    weighted = total = 0
    for i, (time, bits) in enumerate(window[1:], start=1):
        t = max(min(prev + 1, U64), time)
        solve = min(t - prev, 6 * spacing)
        weighted = min(weighted + min(solve * i, U64), U64)
        total = min(total + (target_from_bits(bits) or 0), U512)
        prev = t
    k = min(spacing * ((n - 1) * n // 2), U64)
    d = (n - 1) * k
    limit = target_from_bits(limit_bits)
    limit = U256 if limit is None else limit
    if d == 0:
        return limit_bits
    q = (total * weighted) // d
    if q > U256 or q > limit:
        q = limit
    return bits_from_target(q)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "pow_retarget.json")
    with open(path) as f:
        data = json.load(f)
    checks = [
        (case["name"], next_bits([tuple(e) for e in case["entries"]], WINDOW, data["spacing"], data["limit_bits"]),
         case["want"])
        for case in data["cases"]
    ]
    return tl.report(checks)

if __name__ == "__main__":
    sys.exit(main())
