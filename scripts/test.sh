#!/usr/bin/env bash
# Sets up, builds and runs every test: test.sh [--sanitize]. GUI tests run under Xvfb when there is
# no display.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
folder="$top/build"
options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ "${1:-}" = "--sanitize" ]; then
    folder="$top/build-sanitize"
    options+=(-DFLASHTOOL_SANITIZE=ON -DFLASHTOOL_BENCH=OFF)
fi
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$folder" "${options[@]}"
cd "$folder"
run=(ctest --output-on-failure --timeout 300 -j 2)
if [ -z "${DISPLAY:-}" ]; then
    run=(xvfb-run -a -s "-screen 0 1280x1024x24" "${run[@]}")
fi
"${run[@]}"
