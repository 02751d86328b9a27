#!/usr/bin/env bash
# Builds tavikflash.exe (and whatever else builds for Windows) with MinGW-w64 for 64-bit Windows:
# the libraries first where they are missing (scripts/windows-deps.sh, into FLASHTOOL_WINDOWS_DEPS
# or its default), then the project in FOLDER (build-windows by default).
#
#   scripts/build-windows.sh [FOLDER [extra cmake arguments]]
#
# FLASHTOOL_WINDOWS_DEPS_OPTIONS passes options to windows-deps.sh (--with-libpq);
# FLASHTOOL_BUILD_JOBS sets the build's parallel jobs (2 by default).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
folder=${1:-$top/build-windows}
shift || true
# shellcheck disable=SC2086 # the options are words of their own
"$top/scripts/windows-deps.sh" ${FLASHTOOL_WINDOWS_DEPS_OPTIONS:-}
cmake -S "$top" -B "$folder" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFLASHTOOL_TESTS=OFF -DFLASHTOOL_BENCH=OFF "$@"
cmake --build "$folder" -j "${FLASHTOOL_BUILD_JOBS:-2}"
