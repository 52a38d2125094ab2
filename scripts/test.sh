#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test: the GoogleTest suites, the
# command-line tool's, the page's and the cloud's tests and the desktop app's end-to-end runs (all
# through CTest), then the core suites again under AddressSanitizer+UBSan and ThreadSanitizer and
# once more built by clang against libc++ (the product's home platform uses that standard library,
# so nothing GNU-only may creep into the core), and the formatting check.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$top/scripts/install-deps.sh"

status=0
echo "== formatting"
mapfile -t sources < <(cd "$top" && git ls-files '*.cpp' '*.h')
(cd "$top" && clang-format --dry-run --Werror "${sources[@]}") || status=1

echo "== sanitizer builds (address+undefined, thread) and the clang/libc++ build, in the background"
sanitize() {
    local kind=$1 dir="$top/build-$1"
    cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLINTEL_SANITIZE="$kind" \
        -DLINTEL_DESKTOP=OFF -DLINTEL_BENCH=OFF >"$dir.log" 2>&1 &&
        cmake --build "$dir" -j"$jobs" >>"$dir.log" 2>&1
}
# Debian's GoogleTest library is built for libstdc++, so this build compiles it from Debian's
# source package; nlohmann_json is header-only and libcrypto is C.
libcxx() {
    local dir="$top/build-libcxx"
    cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
        -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-stdlib=libc++ \
        -DLINTEL_GTEST_SOURCE=/usr/src/googletest -DLINTEL_DESKTOP=OFF -DLINTEL_BENCH=OFF \
        >"$dir.log" 2>&1 &&
        cmake --build "$dir" -j"$jobs" >>"$dir.log" 2>&1
}
mkdir -p "$top/build-address" "$top/build-thread" "$top/build-libcxx"
sanitize address & asan_build=$!
sanitize thread & tsan_build=$!
libcxx & libcxx_build=$!

echo "== build"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$top/build" -j"$jobs"

wait $asan_build || { echo "address sanitizer build failed:"; tail -50 "$top/build-address.log"; status=1; }
wait $tsan_build || { echo "thread sanitizer build failed:"; tail -50 "$top/build-thread.log"; status=1; }
wait $libcxx_build || { echo "clang/libc++ build failed:"; tail -50 "$top/build-libcxx.log"; status=1; }

echo "== AddressSanitizer + UBSan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$top/build-address" -j"$jobs" --output-on-failure -E '^(tool_cli)$' || status=1

echo "== ThreadSanitizer"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$top/build-thread" -j"$jobs" --output-on-failure -E '^(tool_cli)$' || status=1

echo "== clang with libc++"
# The GoogleTest suites only; the Node-driven tests ran against the main build.
ctest --test-dir "$top/build-libcxx" -j"$jobs" --output-on-failure \
    -E '^(tool_cli|frontend_page|cloud|fault_two_computers)$' || status=1

echo "== all tests"
ctest --test-dir "$top/build" -j"$jobs" --output-on-failure || status=1
exit $status
