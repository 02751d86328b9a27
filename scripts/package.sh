#!/usr/bin/env bash
# Builds the Debian package with Debian's hardening flags and prints its path: package.sh [FOLDER].
# Without a folder the programs are built into build-package/; with one, the package is made from
# the release build there (test.sh's build/), built as far as the package needs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
# shellcheck source=release-options.sh
. "$top/scripts/release-options.sh"
if [ $# -gt 0 ]; then
    folder=$(cd "$1" && pwd)
    options=()
else
    folder="$top/build-package"
    options=(-DFLASHTOOL_TESTS=OFF -DFLASHTOOL_BENCH=OFF)
fi
"$top/scripts/build.sh" "$folder" "${release_options[@]}" "${options[@]}"
rm -f "$folder"/*.deb
(cd "$folder" && cpack -G DEB >&2)
ls "$folder"/*.deb
