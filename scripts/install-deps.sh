#!/usr/bin/env bash
# Installs what building, running and testing need: Debian packages (scripts/deps/apt-*.txt) and
# the page's npm packages from its lock file. Safe to run again; it only installs what is missing.
#
#   install-deps.sh [system|npm]     (both when no part is named)
#
# The two parts can run apart: the test command builds the sanitizer builds, which need only the
# system's packages, while the npm packages download.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
part=${1:-all}
case "$part" in
all | system | npm) ;;
*)
    echo "usage: install-deps.sh [system|npm]" >&2
    exit 2
    ;;
esac

system_packages() {
    sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        sudo=(sudo)
    fi

    mapfile -t packages < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$top"/scripts/deps/apt-*.txt | sort -u)
    # The local cloud's Firestore emulator comes from Google Cloud's apt repository, which not every
    # machine has: installed when apt knows it, else named once (the local cloud then cannot run).
    while read -r p; do
        if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
            apt-cache show "$p" >/dev/null 2>&1; then
            packages+=("$p")
        else
            echo "Note: the Debian package $p is not available from this machine's apt sources, so the local cloud cannot run here (add Google Cloud's apt repository to get it)." >&2
        fi
    done < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$top"/scripts/deps/google-cloud-apt.txt)
    # Node 20 or newer is needed by the page's build; Debian 12's own nodejs is older, so only ask
    # for it when no node is installed at all.
    if ! command -v node >/dev/null 2>&1; then
        packages+=(nodejs npm)
    fi
    missing=()
    for p in "${packages[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$p")
        fi
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing Debian packages: ${missing[*]}"
        "${sudo[@]}" apt-get update -q
        "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
            "${missing[@]}"
    fi

    node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
    if [ "$node_major" -lt 20 ]; then
        echo "Node.js 20 or newer is required (found $(node --version 2>/dev/null || echo none))." >&2
        exit 1
    fi
}

npm_packages() {
    # npm ci only when the lock file changed since the last install: the page's packages, and the
    # cloud's (the emulators, the functions' libraries and the web site's build).
    for dir in frontend cloud; do
        if [ -f "$top/$dir/package-lock.json" ]; then
            stamp="$top/$dir/node_modules/.lintel-lock-stamp"
            want=$(sha256sum "$top/$dir/package-lock.json" | cut -d' ' -f1)
            if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
                (cd "$top/$dir" && npm ci --no-audit --no-fund)
                echo "$want" >"$stamp"
            fi
        fi
    done
}

if [ "$part" != npm ]; then
    system_packages
fi
if [ "$part" != system ]; then
    npm_packages
fi
