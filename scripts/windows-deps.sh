#!/usr/bin/env bash
# Builds the libraries tavikflash needs on 64-bit Windows with MinGW-w64, from Debian's own source
# packages: wxBase (static, no GUI), SQLite's amalgamation, the header-only CLI11 and nlohmann-json,
# and with --with-libpq PostgreSQL's client library. They go into a prefix outside the clone
# (include/, lib/, bin/), FLASHTOOL_WINDOWS_DEPS or ~/.cache/tavikflash/windows-deps, and a library
# already there is kept: each one leaves a stamp naming the source version it was built from.
#
#   scripts/windows-deps.sh [--with-libpq] [--fresh]
#
# --fresh removes the prefix's libraries first (not another prefix below it, such as the dialog's
# full wxWidgets). FLASHTOOL_WINDOWS_DEPS_JOBS sets make's parallel jobs (2 by default).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

usage() { sed -n '2,12s/^# \{0,1\}//p' "$0"; }

with_libpq=0
fresh=0
for arg in "$@"; do
    case $arg in
    --with-libpq) with_libpq=1 ;;
    --fresh) fresh=1 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "windows-deps.sh: unknown option $arg" >&2; usage >&2; exit 2 ;;
    esac
done

prefix=${FLASHTOOL_WINDOWS_DEPS:-$HOME/.cache/tavikflash/windows-deps}
jobs=${FLASHTOOL_WINDOWS_DEPS_JOBS:-2}
host=x86_64-w64-mingw32
cc=$host-gcc-posix
cxx=$host-g++-posix

# shellcheck source=install-missing.sh
. "$top/scripts/install-missing.sh"

install_tools() {
    # The cross compilers, dpkg-source to unpack Debian's sources, tclsh to make SQLite's
    # amalgamation, and wine to run what is built.
    local packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix dpkg-dev make cmake tcl
                    xz-utils wine wine64)
    install_missing "${packages[@]}"
}

work=$(mktemp -d "${TMPDIR:-/tmp}/windows-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Source packages come from the archive the machine's binary packages come from, through an apt
# configuration of this script's own, so that the system's lists and lock are left alone.
apt_dir=$work/apt
apt_options=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt_dir/parts"
             -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache"
             -o APT::Sandbox::User=root)
source_lists() {
    mkdir -p "$apt_dir/parts" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$apt_dir/parts/debian.sources"
    apt-get -q "${apt_options[@]}" update >/dev/null
}

# The versions the archive lists of a source package, newest first. A mirror may list a version
# (a security update, say) whose files it does not hold yet, so each is tried in turn.
source_versions() {
    apt-cache "${apt_options[@]}" showsrc "$1" | sed -n 's/^Version: //p' | sort -Vru
}

# Unpacks the newest version of a source package that can be fetched, its Debian patches applied,
# into $work/src/NAME/tree; prints the version.
unpack_source() {
    local name=$1 version
    for version in $(source_versions "$name"); do
        rm -rf "$work/src/$name"
        mkdir -p "$work/src/$name"
        if (cd "$work/src/$name" &&
            apt-get -q "${apt_options[@]}" source --download-only "$name=$version" >/dev/null 2>&1 &&
            dpkg-source -x --no-check ./*.dsc tree >/dev/null); then
            echo "$version"
            return 0
        fi
    done
    echo "windows-deps: no version of $name could be fetched" >&2
    return 1
}

# The stamp of a build from one of the versions the archive lists, if there is one.
kept_stamp() {
    local version
    for version in $(source_versions "$1"); do
        if [ -e "$prefix/.stamps/$1-$version" ]; then
            echo "$prefix/.stamps/$1-$version"
            return 0
        fi
    done
    return 1
}

# Builds a library unless it was built from a version the archive still lists.
build_once() {
    local package=$1 builder=$2 kept version
    if kept=$(kept_stamp "$package"); then
        echo "windows-deps: $package kept ($(basename "$kept"))"
        return 0
    fi
    local started=$SECONDS
    echo "windows-deps: building $package"
    version=$(unpack_source "$package")
    "$builder" "$work/src/$package/tree"
    mkdir -p "$prefix/.stamps"
    rm -f "$prefix/.stamps/$package"-*
    touch "$prefix/.stamps/$package-$version"
    echo "windows-deps: $package $version built in $((SECONDS - started)) s"
}

header_only_cmake() {
    local src=$1
    shift
    cmake -S "$src" -B "$src/build" -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib "$@" >/dev/null
    cmake --install "$src/build" >/dev/null
}

build_cli11() { header_only_cmake "$1" -DCLI11_BUILD_TESTS=OFF -DCLI11_BUILD_EXAMPLES=OFF -DCLI11_BUILD_DOCS=OFF; }

build_nlohmann_json() { header_only_cmake "$1" -DJSON_BuildTests=OFF -DJSON_MultipleHeaders=ON; }

# Debian ships SQLite's full source tree; its amalgamation is generated with the build machine's
# compiler and tclsh, then compiled alone for Windows.
build_sqlite() {
    local src=$1
    mkdir -p "$src/native"
    (cd "$src/native" && ../configure --disable-tcl >/dev/null && make -j"$jobs" sqlite3.c >/dev/null)
    local out=$src/native
    "$cc" -O2 -DSQLITE_THREADSAFE=1 -c "$out/sqlite3.c" -o "$out/sqlite3.o"
    mkdir -p "$prefix/include" "$prefix/lib"
    "$host-ar" rcs "$prefix/lib/libsqlite3.a" "$out/sqlite3.o"
    cp "$out/sqlite3.h" "$src/src/sqlite3ext.h" "$prefix/include/"
}

# wxBase only, static: the engine needs wxString and the sleeps, no GUI, no XML, no zlib.
build_wxbase() {
    local src=$1
    mkdir -p "$src/msw-base"
    (cd "$src/msw-base" &&
        ../configure --host="$host" CC="$cc" CXX="$cxx" --prefix="$prefix" --disable-gui \
            --disable-shared --without-subdirs --disable-tests --without-zlib --without-expat \
            --with-regex=builtin --disable-precomp-headers >/dev/null &&
        make -j"$jobs" >/dev/null && make install >/dev/null)
}

# PostgreSQL's client library alone, without OpenSSL (the records' server is expected on the
# machine or the local network) and without the optional libraries Debian has no MinGW builds of.
build_libpq() {
    local src=$1
    mkdir -p "$src/mingw"
    (cd "$src/mingw" &&
        ../configure --host="$host" CC="$cc" --prefix="$prefix" --without-readline --without-zlib \
            --without-icu --without-openssl --without-gssapi --without-ldap --without-lz4 \
            --without-zstd >/dev/null &&
        make -C src/include -j"$jobs" >/dev/null &&
        make -C src/common -j"$jobs" >/dev/null &&
        make -C src/port -j"$jobs" >/dev/null &&
        make -C src/interfaces/libpq -j"$jobs" >/dev/null &&
        make -C src/include install >/dev/null &&
        make -C src/interfaces/libpq install >/dev/null)
}

install_tools
if ((fresh)); then
    rm -rf "$prefix"/{include,lib,bin,share,.stamps}
fi
mkdir -p "$prefix"
source_lists
build_once cli11 build_cli11
build_once nlohmann-json3 build_nlohmann_json
build_once sqlite3 build_sqlite
build_once wxwidgets3.2 build_wxbase
if ((with_libpq)); then
    build_once postgresql-15 build_libpq
fi
echo "windows-deps: ready in $prefix"
