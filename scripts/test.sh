#!/usr/bin/env bash
# Sets up, builds and runs every test: test.sh [--sanitize]. The GUI tests start an Xvfb display of
# their own.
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
ctest --output-on-failure --timeout 600 -j 2
