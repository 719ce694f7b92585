#!/usr/bin/env bash
# The n-gram database of language identification: the npm package eld, installed from
# scripts/language/package-lock.json into $QV_CACHE (keyed by the lock file's digest). The build
# tree receives the files that the build converts (build/third_party/eld); the build turns them
# into the identifier's own compact file and lays out eld's licence in the program folder.
set -euo pipefail
: "${QV_ROOT:?}" "${QV_BUILD:?}" "${QV_CACHE:?}"

pkg="$QV_ROOT/scripts/language"
lock_hash="$(cat "$pkg/package.json" "$pkg/package-lock.json" | sha256sum | cut -c1-16)"
cache="$QV_CACHE/language/eld-$lock_hash"

if [ ! -f "$cache/.complete" ]; then
  rm -rf "$cache" "$cache.tmp"
  mkdir -p "$cache.tmp"
  cp "$pkg/package.json" "$pkg/package-lock.json" "$cache.tmp/"
  (cd "$cache.tmp" && npm ci --no-audit --no-fund --ignore-scripts --cache "$QV_CACHE/npm" >/dev/null)
  grep -q '"version": "2.1.0"' "$cache.tmp/node_modules/eld/package.json" || {
    echo "40-language: npm did not install eld 2.1.0" >&2
    exit 1
  }
  touch "$cache.tmp/.complete"
  mv "$cache.tmp" "$cache"
fi

# install -C leaves a current copy untouched, so the build converts the database only when it
# changed.
eld="$cache/node_modules/eld"
for file in package.json LICENSE src/dictionary.js src/ngrams/large.js; do
  install -C -D -m 644 "$eld/$file" "$QV_BUILD/third_party/eld/$file"
done
