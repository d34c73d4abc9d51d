#!/usr/bin/env python3
"""Recomputes stake_root_cases.json: the leaf of every entry, the summary and
root of every case over the committed entries and registry part, and the
summary and root of the empty chain. Exits non-zero on any difference.

    python3 stake_root_cases.py [path/to/stake_root_cases.json]
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tallwick_layouts as tl  # noqa: E402


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "stake_root_cases.json")
    with open(path) as f:
        data = json.load(f)
    checks = []
    entries = data["entries"]
    for i, e in enumerate(entries):
        checks.append((f"leaf {i}", tl.stake_leaf(e).hex(), data["leaves"][i]))
    reg = data["registry_part"]
    for c in data["cases"]:
        s = tl.stake_summary(
            [entries[i] for i in c["top"]],
            [entries[i] for i in c["rest"]],
            c["active"],
            bytes.fromhex(reg["registry"]),
            bytes.fromhex(reg["ffg"]),
            reg["minted"],
            reg["registry_count"],
        )
        checks.append((c["name"] + ": summary", s.hex(), c["summary"]))
        checks.append((c["name"] + ": root", tl.stake_root(s).hex(), c["root"]))
    empty = tl.empty_stake_summary()
    checks.append(("empty summary", empty.hex(), data["empty_summary"]))
    checks.append(("empty root", tl.stake_root(empty).hex(), data["empty_root"]))
    return tl.report(checks)

if __name__ == "__main__":
    sys.exit(main())
