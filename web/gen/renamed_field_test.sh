#!/bin/bash
# A reply field renamed on the C++ side only must fail the page's type check:
# the type writer is built from a copy of records.h with one key renamed,
# and the unchanged page is checked against what it writes.
#   renamed_field_test.sh SOURCE_ROOT WORK_DIR NODE TSC CXX [compiler flags...]
set -euo pipefail
root=$1 work=$2 node=$3 tsc=$4
shift 4

rm -rf "$work"
mkdir -p "$work/apps/wallet/app-core"
trap 'rm -rf "$work"' EXIT
# The history row's "staking" key, which the page reads, becomes "staking_state".
sed 's/("staking", &R::staking)/("staking_state", \&R::staking)/' \
  "$root/apps/wallet/app-core/records.h" >"$work/apps/wallet/app-core/records.h"
if cmp -s "$root/apps/wallet/app-core/records.h" "$work/apps/wallet/app-core/records.h"; then
  echo "the key to rename was not found in records.h" >&2
  exit 1
fi
# The copy comes first on the include path, so it stands in for the original.
"$@" -I"$work" -I"$root" "$root/web/gen/core_types.cc" -o "$work/core_types"
"$work/core_types" "$work/core.ts"
grep -q 'staking_state: StakingMove | null;' "$work/core.ts"

cat >"$work/tsconfig.json" <<EOF
{
  "extends": "$root/web/tsconfig.json",
  "compilerOptions": { "paths": { "@tallwick/core": ["$work/core.ts"] } },
  "include": ["$root/web/src", "$root/web/test"]
}
EOF
if "$node" "$tsc" -p "$work/tsconfig.json" >"$work/tsc.out" 2>&1; then
  echo "the page type-checks against a record whose key was renamed" >&2
  exit 1
fi
cat "$work/tsc.out"
grep -q "Property 'staking' does not exist on type 'HistoryRow'" "$work/tsc.out"
echo "the renamed key fails the page's type check, as it should"
