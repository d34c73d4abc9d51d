#!/usr/bin/env bash
# The never check passes the app core as it is and refuses, naming the file,
# a planted include of each of the node's inner floors in one of its own
# files, with or without blanks inside the directive; a test or a test
# fixture may include them.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
never=(components/node/store components/node/switch components/node/peers)
cp -r "$root/apps/wallet/app-core" "$work/app-core"
bash "$root/tools/check-never" "$work/app-core" "${never[@]}"

expect_refusal() {  # file line
  printf '%s\n' "$2" >>"$work/app-core/$1"
  if out=$(bash "$root/tools/check-never" "$work/app-core" "${never[@]}" 2>&1); then
    echo "check-never accepted $1: $2" >&2
    exit 1
  fi
  grep -q "app-core/$1" <<<"$out" || { echo "the refusal names no file: $out" >&2; exit 1; }
}
for f in store/chain.h switch/chain_switch.h peers/connections.h; do
  cp "$root/apps/wallet/app-core/core_views.cc" "$work/app-core/core_views.cc"
  expect_refusal core_views.cc "#include \"components/node/$f\""
done
cp "$root/apps/wallet/app-core/app_core.h" "$work/app-core/app_core.h"
expect_refusal app_core.h '  #  include "components/node/store/chain.h"'
rm "$work/app-core/app_core.h" "$work/app-core/core_views.cc"
printf '#include "components/node/store/chain.h"\n' >"$work/app-core/planted_test.cc"
printf '#include "components/node/peers/connections.h"\n' >"$work/app-core/planted_testing.h"
bash "$root/tools/check-never" "$work/app-core" "${never[@]}"
