#!/usr/bin/env python3
"""Recomputes the expected values written into the consensus tests
themselves: the sample header's encoding, hashes and block ids
(block_test.cc), the Monero merge-mining slots (monero_test.cc) and the
normalized-work table (pow/merged_test.cc). Each is a model written from the
layouts alone with the standard library; the committed values are copied
below. Exits non-zero on any difference.

    python3 test_values.py
"""
import hashlib
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tallwick_layouts as tl  # noqa: E402

U256 = 2**256 - 1


def filled(b):
    return bytes([b]) * 32


# --- block_test.cc: the sample header ---------------------------------------


def sample_header(version):
    return (
        tl.u32(version)
        + filled(1)  # prev_id
        + filled(2)  # merkle_root
        + filled(3)  # filter_root
        + filled(4)  # stake_root
        + bytes(32)  # reserved
        + tl.u64(1700000000)
        + tl.u32(0x1D00FFFF)
        + tl.u8(2)  # randomx
        + tl.u64(0x0102030405060708)
        + filled(5)  # extra
    )


def block_id(header, proof):
    h = tl.sha256(tl.sha256(header))
    if header[0] < 5:
        return h
    return tl.tagged_hash("TLWK/block-id/v1", h + tl.sha256(proof))


def header_checks():
    native = b"\x00"
    out = [("sample encoding", sample_header(0x105).hex(), SAMPLE_ENCODING)]
    for version, header_hash, native_id in ID_CASES:
        h = sample_header(version)
        out.append((f"header hash {version:#x}", tl.sha256(tl.sha256(h)).hex(), header_hash))
        out.append((f"native id {version:#x}", block_id(h, native).hex(), native_id))
    out.append(("native proof hash", tl.sha256(native).hex(), NATIVE_PROOF_HASH))
    return out


SAMPLE_ENCODING = (
    "05010000"
    + "01" * 32
    + "02" * 32
    + "03" * 32
    + "04" * 32
    + "00" * 32
    + "00f1536500000000"
    + "ffff001d"
    + "02"
    + "0807060504030201"
    + "05" * 32
)
ID_CASES = [
    (0x104, "17137582b78db70f593d7f4c2b1547392cd635ec3d3db77fe03709830eb85d46",
     "17137582b78db70f593d7f4c2b1547392cd635ec3d3db77fe03709830eb85d46"),
    (0x105, "aa71f15cb78a7a6ff5ad2acff1d0f450e5ed812ff5ce4340d15402e77c58cd66",
     "9d2b9e34c872e0163a397764684e096a14e420e41df12905e6af6565d60368b9"),
    (0x00010105, "532d031eb4bbd5fa13c01a5c8c0538be89d38aa399f8f756bfddb204ff84cf05",
     "3ff9206330536e196303689650d9fd0e9c0d510d7df5817b3e0d660179ebc4e6"),
]
NATIVE_PROOF_HASH = "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"

# --- monero_test.cc: merge-mining slots --------------------------------------


def aux_slot(tag, nonce, count):
    if count < 2:
        return 0
    h = hashlib.sha256(tag + tl.u32(nonce) + b"\x6d").digest()
    return int.from_bytes(h[:4], "little") % count


AUX_SLOT_CASES = [((0x11, 7, 5), 3), ((0x11, 0, 2), 1), ((0x11, 123456, 7), 4), ((0x11, 7, 1), 0), ((0x11, 7, 0), 0)]


def slot_checks():
    return [(f"aux slot {args}", aux_slot(filled(args[0]), args[1], args[2]), want) for args, want in AUX_SLOT_CASES]


# --- pow/merged_test.cc: normalized work ------------------------------------------


def work_from_bits(bits):
    t = tl.target_from_bits(bits)
    return 0 if t is None else (U256 - t) // (t + 1) + 1


def normalized_work(algo, bits, algos, next_height, limits):
    """algos: per algorithm (seen, last_height, [entry bits, oldest first])."""
    w = work_from_bits(bits)
    e = []
    for j, (seen, last_height, entries) in enumerate(algos):
        limit = work_from_bits(limits[j])
        if j != algo and not seen:
            e.append(limit)
            continue
        works = [work_from_bits(b) for b in entries[-101:]]
        if j == algo:
            works = (works + [w])[-101:]
        works += [limit] * (101 - len(works))
        median = sorted(works)[50]
        if j != algo:
            o = max(next_height - last_height, 0)
            k = 0 if o <= 25 else min(o - 25, 75)
            median -= median * k // 75
        e.append(max(median, limit))
    g = math.isqrt(math.isqrt(e[0] * e[1]) * math.isqrt(e[2] * e[3]))
    x = min(w * g // max(e[algo], 1), U256)
    return min(g, x)


def setup(seen, idle, runs, next_height=1000):
    return seen, next_height - idle, [b for n, b in runs for _ in range(n)]


B = 0x1C00FFFF
EASY = [0x207FFFFF] * 4
MAINNET = [0x1D00FFFF, 0x1E0FFFFF, 0x1F00FFFF, 0x1F00FFFF]
BUSY = setup(True, 1, [(101, B)])
UNSEEN = setup(False, 0, [])


def quiet(idle):
    return setup(True, idle, [(101, 0x1B00FFFF)])


WORK_CASES = [
    ("every median equal to the header's work", 0, B, [BUSY] * 4, EASY, 1099528405248),
    ("twice the median adds only the mean", 2, 0x1B7FFF80, [BUSY] * 4, EASY, 1099528405248),
    ("half the median adds half", 1, 0x1C01FFFE, [BUSY] * 4, EASY, 549764202624),
    ("a harder algorithm 25 heights back keeps its median", 0, B, [BUSY] * 3 + [quiet(25)], EASY, 4398113620992),
    ("26 heights back loses 1/75", 0, B, [BUSY] * 3 + [quiet(26)], EASY, 4383379364956),
    ("50 heights back", 0, B, [BUSY] * 3 + [quiet(50)], EASY, 3974144280032),
    ("99 heights back", 0, B, [BUSY] * 3 + [quiet(99)], EASY, 1494517927186),
    ("100 heights back counts with its limit", 0, B, [BUSY] * 3 + [quiet(100)], EASY, 1276915722),
    ("200 heights back", 0, B, [BUSY] * 3 + [quiet(200)], EASY, 1276915722),
    ("unseen algorithms count with their limit", 0, B, [BUSY] + [UNSEEN] * 3, EASY, 1722),
    ("the first block of its algorithm", 3, B, [BUSY] * 3 + [UNSEEN], EASY, 1276915722),
    ("bits without a target add nothing", 0, 0, [BUSY] * 4, EASY, 0),
    ("mixed windows and main-net limits", 1, 0x1C0A0000,
     [BUSY, setup(True, 2, [(30, 0x1C0A0000), (40, B)]), UNSEEN, setup(True, 30, [(101, 0x1B7FFFFF)])],
     MAINNET, 11292494083),
]


def work_checks():
    return [(name, normalized_work(a, b, s, 1000, lim), want) for name, a, b, s, lim, want in WORK_CASES]


def main():
    return tl.report(header_checks() + slot_checks() + work_checks())

if __name__ == "__main__":
    sys.exit(main())
