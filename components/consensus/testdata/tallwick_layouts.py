"""Layouts shared by the scripts beside this file, written from their
descriptions alone with nothing but the standard library: the consensus
tagged hash, compact bits, chunked lists, the stake leaf and sum tree, the
stake summary, and the empty registry and FFG state roots."""
import hashlib
import struct

U64 = 2**64 - 1


def sha256(data):
    return hashlib.sha256(data).digest()


def tagged_hash(tag, data):
    t = sha256(tag.encode())
    return sha256(t + t + data)


def u8(v):
    return struct.pack("<B", v)


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v)


def u64(v):
    return struct.pack("<Q", v)


def target_from_bits(bits):
    """The target of compact bits, or None when they give none."""
    m, e = bits & 0x7FFFFF, bits >> 24
    if bits & 0x800000 or m == 0:
        return None
    if e <= 3:
        t = m >> (8 * (3 - e))
    else:
        if e > 34 or (e == 34 and m > 0xFF) or (e == 33 and m > 0xFFFF):
            return None
        t = m << (8 * (e - 3))
    return t or None


def report(checks):
    """Prints the (name, computed, committed) triples that differ and a
    count; the exit status for the script."""
    bad = [(name, got, want) for name, got, want in checks if got != want]
    for name, got, want in bad:
        print(f"{name}: computed {got}, committed {want}")
    print(f"{len(checks) - len(bad)} of {len(checks)} values agree")
    return 1 if bad else 0


def chunked_list(items, chunk_tag, per_chunk=1024):
    """(chunk hashes, total) of a list of item encodings."""
    hashes = [tagged_hash(chunk_tag, b"".join(items[i:i + per_chunk])) for i in range(0, len(items), per_chunk)]
    return hashes, min(len(items), 2**32 - 1)


def chunk_root(summary, root_tag):
    hashes, total = summary
    return tagged_hash(root_tag, u32(total) + b"".join(hashes))


def list_root(items, root_tag, chunk_tag):
    return chunk_root(chunked_list(items, chunk_tag), root_tag)


FFG_LISTS = ("validators", "stakes", "unbonding", "proven", "banned")


def empty_ffg_root():
    """The root of a new FFG state: a checkpoint state of 188 zero bytes
    (finality_since absent) and five empty lists."""
    roots = b"".join(list_root([], f"TLWK/ffg-{n}/v2", f"TLWK/ffg-{n}-chunk/v1") for n in FFG_LISTS)
    return tagged_hash("TLWK/ffg-state/v1", bytes(188) + roots)


MIN_SELF_STAKE = 10_000_000_000


def empty_registry_root():
    """(root, node count) of a registry with no nodes, pending stakes or
    tombstones, min_self_stake 10,000,000,000 and node_count 0."""
    data = (
        list_root([], "TLWK/sn-nodes/v1", "TLWK/sn-nodes-chunk/v1")
        + list_root([], "TLWK/sn-pending/v2", "TLWK/sn-pending-chunk/v1")
        + list_root([], "TLWK/sn-tombs/v2", "TLWK/sn-tombs-chunk/v1")
        + u64(MIN_SELF_STAKE)
        + u32(0)
    )
    return tagged_hash("TLWK/sn-registry/v2", data), 0


def stake_leaf(e):
    """The 356-byte leaf of a stake entry (a dict of the JSON's fields)."""
    h = bytes.fromhex
    data = (
        h(e["txid"])
        + u32(e["index"])
        + u32(e["created_height"] & 0xFFFFFFFF)
        + u64(e["amount"])
        + h(e["lock_id"])
        + h(e["voting_key"])
        + h(e["reward_lock"])
        + h(e["vote_key"])
        + u16(e["commission"])
        + h(e["node_reward_lock"])
        + h(e["finality_key"])
        + h(e["deposit_signature"])
    )
    assert len(data) == 356
    return tagged_hash("TLWK/stake-leaf/v3", data)


def node_hash(a, b):
    return tagged_hash("TLWK/stake-node/v1", a[0] + u64(a[1]) + b[0] + u64(b[1]))


def sum_root(items):
    """(root, total) of (hash, amount) items, or None on an overflow."""
    if not items:
        return bytes(32), 0
    level = list(items)
    while len(level) > 1:
        nxt = []
        for i in range(0, len(level) - 1, 2):
            a, b = level[i], level[i + 1]
            if a[1] + b[1] > U64:
                return None
            nxt.append((node_hash(a, b), a[1] + b[1]))
        if len(level) % 2:
            nxt.append(level[-1])
        level = nxt
    return level[0]


def stake_summary(top, rest, active, registry, ffg, minted, registry_count):
    """The 157-byte summary over two lists of stake entries, or None."""
    key = lambda e: (bytes.fromhex(e["txid"]), e["index"])
    top, rest = sorted(top, key=key), sorted(rest, key=key)
    outpoints = [key(e) for e in top + rest]
    if len(set(outpoints)) != len(outpoints):
        return None
    summed = sum_root([(stake_leaf(e), e["amount"]) for e in top])
    if summed is None:
        return None
    rest_root = list_root([stake_leaf(e) for e in rest], "TLWK/stake-rest/v2", "TLWK/stake-rest-chunk/v1")
    return (
        summed[0]
        + u64(summed[1])
        + u32(len(top))
        + u8(active)
        + rest_root
        + u32(len(rest))
        + u64(minted)
        + registry
        + u32(registry_count)
        + ffg
    )


def empty_stake_summary():
    registry, count = empty_registry_root()
    return stake_summary([], [], 0, registry, empty_ffg_root(), 0, count)


def stake_root(summary):
    return tagged_hash("TLWK/stake-root/v3", summary)
