#!/usr/bin/env bash
# Sets up, builds and starts the tool on the simulated module. The flash's contents are kept in
# build/simulated-flash.bin between runs; build/demo/sample-kintex7.bin is an image to load.
# The simulation runs at the pace of a real module (FTSIM_PACE=1); a larger pace runs faster.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
# Only what the run needs: the tests and benchmarks would take many minutes more to build.
FLASHTOOL_BUILD_TARGET="morvatflashconfig tavikflash ftd2xx sample_image" \
    "$top/scripts/build.sh" "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "Sample image: $top/build/demo/sample-kintex7.bin"
echo "Flash contents: $top/build/simulated-flash.bin"
export LD_LIBRARY_PATH="$top/build/sim${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export FTSIM_FLASH_FILE="${FTSIM_FLASH_FILE:-$top/build/simulated-flash.bin}"
export FTSIM_PACE="${FTSIM_PACE:-1}"
# The counters go where the user stands, not into the folder the dialog starts in.
if [[ -n "${FTSIM_STATS:-}" && "$FTSIM_STATS" != /* ]]; then
    export FTSIM_STATS="$PWD/$FTSIM_STATS"
fi
cd "$top/build/demo"
exec "$top/build/app/morvatflashconfig"
