#!/usr/bin/env bash
# Configures and builds the project: build.sh FOLDER [extra cmake arguments]. FLASHTOOL_BUILD_TARGET
# builds that target alone.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
folder=$1
shift
cmake -S "$top" -B "$folder" "$@"
cmake --build "$folder" -j "$(nproc)" ${FLASHTOOL_BUILD_TARGET:+--target "$FLASHTOOL_BUILD_TARGET"}
