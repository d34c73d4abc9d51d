#!/usr/bin/env python3
"""Recomputes genesis_headers.json: the genesis block's Merkle, filter and
stake roots, the empty registry and FFG state roots, and each network's
217-byte header and block id. Exits non-zero on any difference.

    python3 genesis_headers.py [path/to/genesis_headers.json]
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tallwick_layouts as tl  # noqa: E402

# genesis_time, genesis_bits, genesis_nonce of each network's parameters.
NETWORKS = {
    "mainnet": (1791849600, 0x1D00FFFF, 13911304134),
    "testnet": (1791849600, 0x1E00FFFF, 10378553),
    "regtest": (1791849600, 0x207FFFFF, 1),
}


def merkle_root(items):
    if not items:
        return bytes(32)
    level = [tl.tagged_hash("TLWK/merkle/leaf", x) for x in items]
    while len(level) > 1:
        nxt = [tl.tagged_hash("TLWK/merkle/node", level[i] + level[i + 1]) for i in range(0, len(level) - 1, 2)]
        if len(level) % 2:
            nxt.append(level[-1])
        level = nxt
    return level[0]


def genesis_merkle_root():
    # The coinbase: version 2, no inputs, no outputs, lock time 0, and (being
    # version 2) no extensions and no witnesses.
    coinbase = tl.u32(2) + tl.u32(0) + tl.u32(0) + tl.u32(0)
    leaves = [
        tl.tagged_hash("TLWK/wtxid/v1", coinbase),
        tl.tagged_hash("TLWK/stake-change/v2", tl.u32(0) * 3),  # no unstaked, staked, registry txids
        tl.tagged_hash("TLWK/ffg-attestations/v1", tl.u32(0)),
        tl.tagged_hash("TLWK/ffg-evidence/v1", tl.u32(0)),
        tl.tagged_hash("TLWK/votes/v1", tl.u32(0)),
    ]
    return merkle_root(leaves)


def genesis_filter_root():
    # No outputs and no inputs: no items, n = 0 and empty data.
    filter_id = tl.tagged_hash("TLWK/filter/v1", tl.u32(0) + tl.u32(0))
    return tl.tagged_hash("TLWK/filter-header/v1", filter_id + bytes(32))


def header(time, bits, nonce, merkle, filt, stake):
    h = (
        tl.u32(4)
        + bytes(32)  # previous block id
        + merkle
        + filt
        + stake
        + bytes(32)  # reserved
        + tl.u64(time)
        + tl.u32(bits)
        + tl.u8(0)  # sha256d
        + tl.u64(nonce)
        + bytes(32)  # extra
    )
    assert len(h) == 217
    return h


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "genesis_headers.json")
    with open(path) as f:
        data = json.load(f)
    merkle, filt = genesis_merkle_root(), genesis_filter_root()
    stake = tl.stake_root(tl.empty_stake_summary())
    checks = [
        ("merkle root", merkle.hex(), data["merkle_root"]),
        ("filter root", filt.hex(), data["filter_root"]),
        ("stake root", stake.hex(), data["stake_root"]),
        ("registry root", tl.empty_registry_root()[0].hex(), data["registry_root"]),
        ("ffg root", tl.empty_ffg_root().hex(), data["ffg_root"]),
    ]
    for name, (time, bits, nonce) in NETWORKS.items():
        h = header(time, bits, nonce, merkle, filt, stake)
        block_id = tl.sha256(tl.sha256(h))  # a version-4 id is the header hash
        checks.append((name + " header", h.hex(), data["networks"][name]["header"]))
        checks.append((name + " id", block_id.hex(), data["networks"][name]["id"]))
    return tl.report(checks)

if __name__ == "__main__":
    sys.exit(main())
