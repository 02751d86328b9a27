#!/usr/bin/env bash
# Checks the Windows build, installing what is missing of MinGW-w64, wine and zip:
#
#   scripts/check-windows.sh                     the Windows branch of the platform layer and the
#                                                D2XX declarations' layout checks compiled for
#                                                64-bit and 32-bit Windows
#   scripts/check-windows.sh --full [--fresh-deps]
#                                                that, then tavikflash.exe and the simulated
#                                                Ftd2xx.dll built with the libraries they need in
#                                                build-windows/ (scripts/build-windows.sh), the
#                                                Windows zip made from them, and the command-line
#                                                tests run under wine (label wine) on the zip's
#                                                programs with the simulated Ftd2xx.dll beside
#                                                them, by the release build's test program in
#                                                build/ (built where it is missing)
#   scripts/check-windows.sh --dialog [BUILD-FOLDER]
#                                                the dialog under wine (scripts/windows-dialog.sh)
#
# --fresh-deps builds the libraries afresh; without it those already built into
# FLASHTOOL_WINDOWS_DEPS (~/.cache/tavikflash/windows-deps by default) are reused.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ "${1:-}" = "--dialog" ]; then
    shift
    exec "$top/scripts/windows-dialog.sh" "$@"
fi
full=0
deps_options=()
for arg in "$@"; do
    case $arg in
    --full) full=1 ;;
    --fresh-deps) deps_options=(--fresh) ;;
    *)
        sed -n '2,21s/^# \{0,1\}//p' "$0" >&2
        exit 2
        ;;
    esac
done
export FLASHTOOL_WINDOWS_DEPS=${FLASHTOOL_WINDOWS_DEPS:-$HOME/.cache/tavikflash/windows-deps}
host=x86_64-w64-mingw32
windows=$top/build-windows
version=$(sed -n 's/^project(.* VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
zip_name=tavikflash-$version-windows-x86_64
zipped=$windows/zip/$zip_name

# shellcheck source=install-missing.sh
. "$top/scripts/install-missing.sh"

compile_platform_branch() {
    local out compiler
    out=$(mktemp -d)
    for compiler in "$host-g++-posix" i686-w64-mingw32-g++-posix; do
        "$compiler" -std=c++17 -Wall -Wextra -Werror -I"$top/platform" -I"$top/d2xx" \
            -c "$top/platform/platform_windows.cpp" -o "$out/platform.o"
        "$compiler" -std=c++17 -Wall -Wextra -Werror -I"$top/d2xx" -x c++ -c - -o "$out/d2xx_api.o" \
            <<<'#include "d2xx_api.h"'
        echo "Windows branch compiles with $compiler"
    done
    rm -rf "$out"
}

build_windows() {
    FLASHTOOL_WINDOWS_DEPS_OPTIONS="${deps_options[*]}" FLASHTOOL_BUILD_JOBS=$(nproc) \
        "$top/scripts/build-windows.sh" "$windows"
}

# The one file of that name the Windows build made; none is an error.
built() {
    local found
    found=$(find "$@" -type f -print -quit 2>/dev/null)
    [ -n "$found" ] || {
        echo "check-windows.sh: the Windows build made no $*" >&2
        return 1
    }
    echo "$found"
}

# Where the DLLs that come with MinGW-w64 and with the libraries built for Windows are.
dll_folders=("$FLASHTOOL_WINDOWS_DEPS/bin" "/usr/lib/gcc/$host/"*-posix "/usr/$host/lib")

# Copies into the folder the DLLs the program imports that are not Windows' own (those are found
# nowhere here), and theirs in turn.
copy_imported_dlls() {
    local program=$1 folder=$2 name candidate
    for name in $($host-objdump -p "$program" | sed -n 's/^\s*DLL Name: //p'); do
        [ ! -e "$folder/$name" ] || continue
        for candidate in "${dll_folders[@]/%//$name}"; do
            if [ -f "$candidate" ]; then
                cp "$candidate" "$folder/"
                copy_imported_dlls "$candidate" "$folder"
                break
            fi
        done
    done
}

# The zip: the command-line tool, the dialog where it was built, the DLLs they need, the README
# and the licence, in one folder.
make_zip() {
    local program
    rm -rf "$windows/zip" "$windows/$zip_name.zip"
    mkdir -p "$zipped"
    cp "$(built "$windows/cli" -name tavikflash.exe)" "$zipped/"
    program=$(find "$windows/app" "$top/build-windows-dialog/app" -name morvatflashconfig.exe \
        -type f -print -quit 2>/dev/null || true)
    [ -z "$program" ] || cp "$program" "$zipped/"
    for program in "$zipped"/*.exe; do
        "$host-strip" "$program"
        copy_imported_dlls "$program" "$zipped"
    done
    cp "$top/README.md" "$top/LICENSE" "$zipped/"
    (cd "$windows/zip" && zip -qr "../$zip_name.zip" "$zip_name")
    echo "Windows zip: $windows/$zip_name.zip ($(cd "$zipped" && echo *))"
}

# The zip's programs with the simulated Ftd2xx.dll beside them, where a user puts FTDI's, tested
# under wine by the release build's test program.
test_under_wine() {
    local tool=$windows/wine-tool
    rm -rf "$tool"
    cp -r "$zipped" "$tool"
    cp "$(built "$windows/sim" -iname '*ftd2xx.dll')" "$tool/Ftd2xx.dll"
    "$top/scripts/setup.sh"
    # shellcheck source=release-options.sh
    . "$top/scripts/release-options.sh"
    FLASHTOOL_BUILD_TARGET=cli_tests "$top/scripts/build.sh" "$top/build" \
        "${release_options[@]}" -DFLASHTOOL_WINDOWS_TOOL="$tool"
    cd "$top/build"
    ctest --output-on-failure -j "$(nproc)" -L wine
}

install_missing g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix
compile_platform_branch
((full)) || exit 0
install_missing wine wine64 zip
build_windows
make_zip
test_under_wine
