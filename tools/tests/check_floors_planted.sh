#!/usr/bin/env bash
# The floor check passes a folder whose floors include downward and refuses,
# naming the file, an include of a higher floor, an unknown floor and a file
# outside the floors; with --except-tests a test alone may include upward.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
c="$work/comp"
mkdir -p "$c/low" "$c/high"
printf '#pragma once\n' >"$c/low/a.h"
printf '#include "components/comp/low/a.h"\n#include "components/other/x.h"\n' >"$c/high/b.h"
printf '#include "components/comp/high/b.h"\n' >"$c/high/b.cc"
bash "$root/tools/check-floors" "$c" low high

expect_refusal() {  # file contents [option]
  printf '%s\n' "$2" >"$c/$1"
  if out=$(bash "$root/tools/check-floors" ${3:-} "$c" low high 2>&1); then
    echo "check-floors accepted $1: $2" >&2
    exit 1
  fi
  grep -q "components/comp/$1" <<<"$out" || { echo "the refusal names no file: $out" >&2; exit 1; }
  rm "$c/$1"
}
expect_refusal low/up.cc '#include "components/comp/high/b.h"'
expect_refusal low/up.h '  #  include "components/comp/high/b.h"'
expect_refusal high/odd.cc '#include "components/comp/nowhere/c.h"'
expect_refusal stray.h '#pragma once'
expect_refusal low/up_test.cc '#include "components/comp/high/b.h"'
expect_refusal low/up.cc '#include "components/comp/high/b.h"' --except-tests
printf '#include "components/comp/high/b.h"\n' >"$c/low/up_test.cc"
bash "$root/tools/check-floors" --except-tests "$c" low high
