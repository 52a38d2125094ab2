#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test: the GoogleTest suites, the
# command-line tool's, the page's and the cloud's tests and the desktop app's end-to-end runs (all
# through CTest), then the core suites again built by clang against libc++ under
# AddressSanitizer+UBSan (the product's home platform uses that standard library, so nothing
# GNU-only may creep into the core) and by GCC under ThreadSanitizer, and the formatting check.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
# Each heading says when its step started, so that a slow run shows where the time went.
step() { echo "== $1 (at $((SECONDS / 60)) min $((SECONDS % 60)) s)"; }

"$top/scripts/install-deps.sh" system

status=0
step "formatting"
mapfile -t sources < <(cd "$top" && git ls-files '*.cpp' '*.h')
(cd "$top" && clang-format --dry-run --Werror "${sources[@]}") || status=1

step "the clang/libc++ build (address+undefined) and the thread sanitizer build, in the background"
# Debian's GoogleTest library is built for libstdc++, so this build compiles it from Debian's
# source package; nlohmann_json is header-only and libcrypto is C. The core's files are compiled
# without precompiled headers here, so that one missing an include of its own fails against
# libc++ as it would on the home platform.
libcxx() {
    local dir="$top/build-libcxx"
    cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
        -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DLINTEL_SANITIZE=address \
        -DLINTEL_CORE_PCH=OFF -DLINTEL_GTEST_SOURCE=/usr/src/googletest -DLINTEL_DESKTOP=OFF \
        -DLINTEL_BENCH=OFF >"$dir.log" 2>&1 &&
        cmake --build "$dir" -j"$jobs" >>"$dir.log" 2>&1
}
thread() {
    local dir="$top/build-thread"
    cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLINTEL_SANITIZE=thread \
        -DLINTEL_DESKTOP=OFF -DLINTEL_BENCH=OFF >"$dir.log" 2>&1 &&
        cmake --build "$dir" -j"$jobs" >>"$dir.log" 2>&1
}
mkdir -p "$top/build-libcxx" "$top/build-thread"
libcxx & libcxx_build=$!
thread & tsan_build=$!

# The npm packages (the page's build, the cloud's emulators) download while those compile.
step "npm packages"
"$top/scripts/install-deps.sh" npm

step "build"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$top/build" -j"$jobs"

step "waiting for the clang/libc++ and thread sanitizer builds"
wait $libcxx_build || { echo "clang/libc++ build failed:"; tail -50 "$top/build-libcxx.log"; status=1; }
wait $tsan_build || { echo "thread sanitizer build failed:"; tail -50 "$top/build-thread.log"; status=1; }

step "clang with libc++, AddressSanitizer + UBSan"
# The GoogleTest suites only; the Node-driven tests run against the main build.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$top/build-libcxx" -j"$jobs" --output-on-failure -E '^(tool_cli)$' || status=1

step "ThreadSanitizer"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$top/build-thread" -j"$jobs" --output-on-failure -E '^(tool_cli)$' || status=1

step "all tests"
ctest --test-dir "$top/build" -j"$jobs" --output-on-failure || status=1
exit $status
