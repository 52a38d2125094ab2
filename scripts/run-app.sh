#!/usr/bin/env bash
# Installs what is needed, builds, installs into a user prefix and starts the app. Without a
# display (or without the desktop build) it starts the headless host instead.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
prefix=${LINTEL_PREFIX:-$HOME/.local/opt/lintel-docs}

"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DLINTEL_TESTS=OFF -DLINTEL_BENCH=OFF -DCMAKE_INSTALL_PREFIX="$prefix"
cmake --build "$top/build-release" -j"$(nproc)"
cmake --install "$top/build-release" >/dev/null

if [ -x "$prefix/bin/lintel-docs" ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
    exec "$prefix/bin/lintel-docs" "$@"
fi
echo "No display (or no desktop build): starting the headless host; type JSON lines, e.g." >&2
echo '  {"id": 1, "command": "list_projects"}' >&2
exec "$prefix/bin/lintel-docs-headless"
