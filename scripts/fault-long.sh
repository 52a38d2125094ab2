#!/usr/bin/env bash
# The long mode of the two-computer fault test: hundreds of seeds, several at once, then a table of
# figures (versions lost, stuck projects, marker commits, stale locks, crashes). Run by hand:
#
#   scripts/fault-long.sh [SEEDS] [JOBS] [BUILD_DIR]      defaults: 1-200, 4, build
#
# Failing seeds keep their folders (printed with each failure) for a post-mortem; run one again
# with: node tests/fault/two_computers.mjs --headless BUILD_DIR/bin/lintel-docs-headless \
#         --seeds N --verbose --keep
set -euo pipefail
cd "$(dirname "$0")/.."
seeds="${1:-1-200}"
jobs="${2:-4}"
build="${3:-build}"
if [ ! -d "$build" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" -j6 --target lintel-docs-headless
exec node tests/fault/two_computers.mjs --headless "$build/bin/lintel-docs-headless" \
  --seeds "$seeds" --jobs "$jobs" --keep-failures
