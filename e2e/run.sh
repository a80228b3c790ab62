#!/usr/bin/env bash
# Runs the end-to-end tests against the binary given as $1.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export PAVLET_BIN=$1
cd "$here"
# The browser check needs playwright-core. npm ci runs only when node_modules
# is missing or was installed from another lock file: the copy of the lock it
# was installed from sits inside node_modules (npm ci empties it first).
if ! cmp -s package-lock.json node_modules/.installed-lock.json 2>/dev/null; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json node_modules/.installed-lock.json
fi
exec node --test --test-concurrency=1 --test-reporter=tap "$here"/*.test.mjs
