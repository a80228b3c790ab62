#!/usr/bin/env bash
# Runs the end-to-end tests against the binary given as $1.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export PAVLET_BIN=$1
cd "$here"
exec node --test --test-concurrency=1 --test-reporter=spec "$here"/*.test.mjs
