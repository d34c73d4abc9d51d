#!/usr/bin/env bash
# A cached source tarball with one byte changed must be refused with a clear
# message and nothing unpacked from it; the untouched cache must unpack.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "${TALLWICK_SOURCE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tallwick/sources}" "$work/cache"

TALLWICK_SOURCE_CACHE="$work/cache" TALLWICK_THIRD_PARTY="$work/good" bash "$root/tools/fetch-sources" >/dev/null
test -f "$work/good/sqlcipher/sqlite3.c" && test -f "$work/good/blst/src/server.c"

n=0
while read -r pkg version _ _ dest; do
  case "$pkg" in ''|'#'*) continue ;; esac
  f="$work/cache/$(printf '%s' "$pkg" | tr -d '@' | tr '/' '-')-$version.tgz"
  cp "$f" "$f.orig"
  byte=$(dd if="$f" bs=1 skip=4096 count=1 2>/dev/null | od -An -tu1 | tr -d ' ')
  printf "$(printf '\\%03o' $(( (byte + 1) % 256 )))" | dd of="$f" bs=1 seek=4096 conv=notrunc 2>/dev/null
  bad="$work/bad$n"
  if out=$(TALLWICK_SOURCE_CACHE="$work/cache" TALLWICK_THIRD_PARTY="$bad" bash "$root/tools/fetch-sources" 2>&1); then
    echo "a tampered $pkg was accepted" >&2
    exit 1
  fi
  grep -q "REFUSED $pkg@$version" <<<"$out" || { echo "no clear refusal for $pkg: $out" >&2; exit 1; }
  if [ -e "$bad/$dest" ]; then
    echo "third_party/$dest was unpacked from a tampered tarball" >&2
    exit 1
  fi
  mv "$f.orig" "$f"
  n=$((n + 1))
done < "$root/tools/sources.lock"
echo "tampered tarballs refused: $n"
