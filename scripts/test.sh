#!/usr/bin/env bash
# Sets up, builds and runs every test: test.sh [--sanitize | --tsan]. The GUI tests start an Xvfb
# display of their own. --sanitize builds with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-sanitize/; --tsan builds the programs of the tests labelled "threads" with ThreadSanitizer
# into build-tsan/ and runs those tests.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
folder="$top/build"
options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
selection=()
if [ "${1:-}" = "--sanitize" ]; then
    folder="$top/build-sanitize"
    options+=(-DFLASHTOOL_SANITIZE=ON -DFLASHTOOL_BENCH=OFF)
    # umockdev's preload library comes before the sanitizer's runtime in the USB-level tests; it
    # replaces no allocator, so the runtime need not be first.
    export ASAN_OPTIONS=verify_asan_link_order=0
elif [ "${1:-}" = "--tsan" ]; then
    folder="$top/build-tsan"
    options+=(-DFLASHTOOL_TSAN=ON -DFLASHTOOL_BENCH=OFF)
    selection=(-L threads)
    export FLASHTOOL_BUILD_TARGET=threaded_tests
    # What the uninstrumented libraries below umockdev and libusb do in ways it cannot see.
    export TSAN_OPTIONS="suppressions=$top/tests/tsan-suppressions.txt"
fi
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$folder" "${options[@]}"
cd "$folder"
ctest --output-on-failure --timeout 600 -j 2 "${selection[@]}"
