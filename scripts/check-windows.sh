#!/usr/bin/env bash
# Keeps the Windows branch of the platform layer compiling: builds it, and the D2XX declarations'
# layout checks, with MinGW for 64-bit and 32-bit Windows (installed where missing).
# With --dialog [BUILD-FOLDER] it runs the dialog under wine instead (scripts/windows-dialog.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ "${1:-}" = "--dialog" ]; then
    shift
    exec "$top/scripts/windows-dialog.sh" "$@"
fi
compilers=(x86_64-w64-mingw32-g++-posix i686-w64-mingw32-g++-posix)
if ! command -v "${compilers[0]}" >/dev/null || ! command -v "${compilers[1]}" >/dev/null; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends \
        g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for compiler in "${compilers[@]}"; do
    "$compiler" -std=c++17 -Wall -Wextra -Werror -I"$top/platform" -I"$top/d2xx" \
        -c "$top/platform/platform_windows.cpp" -o "$out/platform.o"
    "$compiler" -std=c++17 -Wall -Wextra -Werror -I"$top/d2xx" -x c++ -c - -o "$out/d2xx_api.o" \
        <<<'#include "d2xx_api.h"'
    echo "Windows branch compiles with $compiler"
done
