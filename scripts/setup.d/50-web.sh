#!/usr/bin/env bash
# Installs the web pages' npm packages and builds the pages into web/dist, which the C++
# package webassets embeds. Quick when nothing changed: npm ci runs only when the lock file
# changed, the build only when a source changed.
set -euo pipefail
root="${QV_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
web="$root/web"

for tool in node npm; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "50-web: $tool is missing: install Node.js 20 or newer with npm to build the web pages" >&2
    exit 1
  fi
done
node_major="$(node -p 'process.versions.node.split(".")[0]')"
if [ "$node_major" -lt 20 ]; then
  echo "50-web: Node.js $(node --version) is too old: the web pages need Node.js 20 or newer" >&2
  exit 1
fi

cd "$web"
npm_cache=()
if [ -n "${QV_CACHE:-}" ]; then
  npm_cache=(--cache "$QV_CACHE/npm")
fi

lock_stamp="node_modules/.quorvanta-lock.sha256"
lock_hash="$(sha256sum package-lock.json | cut -d' ' -f1)"
if [ ! -d node_modules ] || [ "$(cat "$lock_stamp" 2>/dev/null || true)" != "$lock_hash" ]; then
  echo "50-web: npm ci"
  npm ci --no-audit --no-fund "${npm_cache[@]}"
  echo "$lock_hash" >"$lock_stamp"
fi

build_stamp="node_modules/.quorvanta-build.sha256"
inputs_hash="$(find src index.html vite.config.ts tsconfig.json package-lock.json -type f -print0 |
  sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)"
if [ ! -f dist/index.html ] || [ ! -f dist/assets/app.js ] || [ ! -f dist/assets/style.css ] ||
  [ "$(cat "$build_stamp" 2>/dev/null || true)" != "$inputs_hash" ]; then
  echo "50-web: npm run build"
  npm run build
  echo "$inputs_hash" >"$build_stamp"
fi
