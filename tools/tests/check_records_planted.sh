#!/usr/bin/env bash
# The record check passes a folder that only calls record functions and
# refuses, naming file and line, each way of reaching wallet.db directly;
# tests are left out.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
d="$work/ledger"
mkdir -p "$d"
cat >"$d/views.cc" <<'CC'
// Reads the rows through the store; "Select a coin" is a user's text.
#include "components/wallet-core/store/coin_records.h"
auto coins = store::coins::unspent(w.db());
CC
bash "$root/tools/check-records" "$d"

expect_refusal() {  # line
  printf '%s\n' "$1" >"$d/planted.cc"
  if out=$(bash "$root/tools/check-records" "$d" 2>&1); then
    echo "check-records accepted: $1" >&2
    exit 1
  fi
  grep -q "planted.cc:1:" <<<"$out" || { echo "the refusal names no file and line: $out" >&2; exit 1; }
  rm "$d/planted.cc"
}
expect_refusal 'auto r = w.db().run("UPDATE coins SET spent_txid = NULL", {});'
expect_refusal 'const char* kSql = "SELECT lock FROM addresses";'
expect_refusal 'w.db().query_row<int64_t>(sql, {}, read);'
expect_refusal 'if (!sqlite3_get_autocommit(raw)) return;'
expect_refusal '#include "components/wallet-core/store/store_internal.h"'
expect_refusal 'store::Statement st = prepared();'
expect_refusal 'x.exec(text);'
printf 'auto n = db.run("DELETE FROM coins", {});\n' >"$d/views_test.cc"
bash "$root/tools/check-records" "$d"
