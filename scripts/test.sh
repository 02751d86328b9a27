#!/usr/bin/env bash
# Sets up, builds and runs the tests: test.sh [--sanitize | --tsan] [-- CTEST-ARGUMENT...].
# Without an option: the release build (the one the package is made from) in build/, every test but
# those of the Windows build under wine (labelled wine; scripts/check-windows.sh runs them there).
# --sanitize: AddressSanitizer and UndefinedBehaviorSanitizer in build-sanitize/, every test but the
# command tests' copies on the open-source path (labelled bus, bus_sweep, bus_threads).
# --tsan: ThreadSanitizer in build-tsan/, the programs of the tests labelled "threads" and those
# tests. Arguments after -- go to ctest (-L sweep: the fault sweeps alone; -L 'sweep|bus': those and
# the copies on the open-source path). The GUI tests start an Xvfb display of their own.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
# shellcheck source=release-options.sh
. "$top/scripts/release-options.sh"
folder="$top/build"
options=("${release_options[@]}")
selection=(-LE wine)
case "${1:-}" in
--sanitize)
    folder="$top/build-sanitize"
    options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DFLASHTOOL_SANITIZE=ON -DFLASHTOOL_BENCH=OFF)
    # umockdev's preload library comes before the sanitizer's runtime in the USB-level tests; it
    # replaces no allocator, so the runtime need not be first.
    export ASAN_OPTIONS=verify_asan_link_order=0
    selection=(-LE bus)
    shift
    ;;
--tsan)
    folder="$top/build-tsan"
    options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DFLASHTOOL_TSAN=ON -DFLASHTOOL_BENCH=OFF)
    selection=(-L threads)
    export FLASHTOOL_BUILD_TARGET=threaded_tests
    # What the uninstrumented libraries below umockdev and libusb do in ways it cannot see.
    export TSAN_OPTIONS="suppressions=$top/tests/tsan-suppressions.txt"
    shift
    ;;
esac
[ "${1:-}" != "--" ] || shift
"$top/scripts/build.sh" "$folder" "${options[@]}"
cd "$folder"
# Each test has its own time limit (tests/time_limits.txt).
ctest --output-on-failure -j "$(nproc)" "${selection[@]}" "$@"
