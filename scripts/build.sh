#!/usr/bin/env bash
# Configures and builds the project: build.sh FOLDER [extra cmake arguments]. FLASHTOOL_BUILD_TARGET
# builds those targets alone (names separated by blanks).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
folder=$1
shift
cmake -S "$top" -B "$folder" "$@"
# shellcheck disable=SC2086 # the targets are words of their own
cmake --build "$folder" -j "$(nproc)" ${FLASHTOOL_BUILD_TARGET:+--target $FLASHTOOL_BUILD_TARGET}
