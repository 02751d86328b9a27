#!/usr/bin/env bash
# Builds the Debian package in build-package/ with Debian's hardening flags and prints its path.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
folder="$top/build-package"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$folder" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
    -DFLASHTOOL_TESTS=OFF -DFLASHTOOL_BENCH=OFF \
    "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
    "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)" \
    "-DCMAKE_SHARED_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)"
rm -f "$folder"/*.deb
(cd "$folder" && cpack -G DEB >&2)
ls "$folder"/*.deb
