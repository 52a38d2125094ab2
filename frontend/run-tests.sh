#!/bin/sh
# Builds the page and its test build, then runs the browser tests. Expects `npm ci` to have run.
set -eu
cd "$(dirname "$0")"
npx vite build --logLevel warn
npx vite build --mode test --logLevel warn
exec node --test --test-concurrency=4 test/
