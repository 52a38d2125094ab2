#!/usr/bin/env bash
# Installs what is needed, builds, installs into a user prefix and starts the app. Without a
# display (or without the desktop build) it starts the headless host instead.
#
# The app talks to the local cloud (the Firebase emulators on loopback, cloud/README.md) unless
# LINTEL_FIREBASE_CONFIG names a real Firebase project's settings file. The local cloud is
# started here, with its data in the user's data folder, and stopped when the app ends; one that
# is already running (from another run of this script) is used as it is.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
prefix=${LINTEL_PREFIX:-$HOME/.local/opt/lintel-docs}
firebase_config=${LINTEL_FIREBASE_CONFIG:-}
cloud_data=${XDG_DATA_HOME:-$HOME/.local/share}/app.linteldocs.desktop/local-cloud
desktop=false
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    desktop=true
fi

"$top/scripts/install-deps.sh"
if $desktop && [ -z "$firebase_config" ]; then
    if ! node "$top/cloud/scripts/local-cloud.mjs" --check; then
        exit 1
    fi
fi
cmake -S "$top" -B "$top/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DLINTEL_TESTS=OFF -DLINTEL_BENCH=OFF -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DLINTEL_FIREBASE_CONFIG="$firebase_config"
cmake --build "$top/build-release" -j"$(nproc)"
cmake --install "$top/build-release" >/dev/null

if [ ! -x "$prefix/bin/lintel-docs" ] || ! $desktop; then
    echo "No display (or no desktop build): starting the headless host; type JSON lines, e.g." >&2
    echo '  {"id": 1, "command": "list_projects"}' >&2
    exec "$prefix/bin/lintel-docs-headless"
fi
if [ -n "$firebase_config" ]; then
    exec "$prefix/bin/lintel-docs" "$@"
fi

cloud_pid=
stop_cloud() {
    if [ -n "$cloud_pid" ]; then
        kill -INT "$cloud_pid" 2>/dev/null || true
        wait "$cloud_pid" 2>/dev/null || true
        cloud_pid=
    fi
}
trap stop_cloud EXIT
trap 'exit 130' INT TERM HUP

if node "$top/cloud/scripts/local-cloud.mjs" --running; then
    echo "Using the local cloud that is already running." >&2
else
    mkdir -p "$cloud_data"
    log="$cloud_data/local-cloud.log"
    node "$top/cloud/scripts/local-cloud.mjs" --data "$cloud_data" >"$log" 2>&1 &
    cloud_pid=$!
    echo "Starting the local cloud (log: $log)…" >&2
    until grep -q '^Local cloud ready' "$log"; do
        if ! kill -0 "$cloud_pid" 2>/dev/null; then
            wait "$cloud_pid" || true
            cloud_pid=
            echo "The local cloud did not start:" >&2
            tail -20 "$log" >&2
            exit 1
        fi
        sleep 0.2
    done
    echo "$(grep '^Local cloud ready' "$log")" >&2
fi
"$prefix/bin/lintel-docs" "$@"
