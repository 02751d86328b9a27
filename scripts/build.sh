#!/usr/bin/env bash
# Configures and builds the project: build.sh FOLDER [extra cmake arguments].
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
folder=$1
shift
cmake -S "$top" -B "$folder" "$@"
cmake --build "$folder" -j "$(nproc)"
