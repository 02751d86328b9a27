#!/usr/bin/env bash
# The dialog on Windows, under wine on a virtual display: builds the whole wxWidgets (its MSW port)
# for MinGW once from Debian's source package into a prefix of its own beside the other Windows
# libraries, builds morvatflashconfig.exe and the simulated Ftd2xx.dll against them, loads an image
# and presses Program Flash as a user would, and checks that the simulated flash then holds the
# image.
#
#   scripts/windows-dialog.sh [BUILD-FOLDER]
#
# The Windows build (scripts/build-windows.sh with the dialog) goes into BUILD-FOLDER
# (build-windows-dialog in the clone by default). FLASHTOOL_WINDOWS_DEPS is the libraries' prefix
# and FLASHTOOL_WINDOWS_DEPS_JOBS the wxWidgets build's parallel jobs, as for windows-deps.sh;
# FLASHTOOL_BUILD_JOBS the project's, as for build-windows.sh; WINEPREFIX a wine prefix to reuse
# (a fresh one otherwise).
set -euo pipefail
self=$(readlink -f "$0")
top=$(dirname "$(dirname "$self")")
deps=${FLASHTOOL_WINDOWS_DEPS:-$HOME/.cache/tavikflash/windows-deps}
wx_prefix=$deps/wx-gui
jobs=${FLASHTOOL_WINDOWS_DEPS_JOBS:-2}
host=x86_64-w64-mingw32
title='^Tavik Flash Config Tool V2$'
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# shellcheck source=install-missing.sh
. "$top/scripts/install-missing.sh"

# Unpacks Debian's source package NAME (its patches applied) into FOLDER, from the archive the
# machine's binary packages come from, through an apt configuration of this script's own so that
# the system's lists are left alone.
fetch_source() {
    local name=$1 folder=$2 apt_dir=$scratch/apt
    local options=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt_dir/parts"
                   -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache"
                   -o APT::Sandbox::User=root)
    mkdir -p "$apt_dir/parts" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
        >"$apt_dir/parts/debian.sources"
    apt-get -q "${options[@]}" update >/dev/null
    (cd "$folder" && apt-get -q "${options[@]}" source "$name" >/dev/null)
}

# Debian's source has the bundled image and XML libraries taken out; the MSW port draws with the
# system's own bitmaps, so only zlib (from Debian's MinGW build) is wanted, for the archive
# streams. What needs the missing ones stays out: SVG (PNG), XRC and the rich text control (XML).
wx_configure_options=(
    --host="$host" --prefix="$wx_prefix" --with-msw --disable-shared --enable-unicode
    --with-zlib=sys --without-libpng --without-libjpeg --without-libtiff --without-liblzma
    --with-regex=builtin --with-expat=no --disable-svg --disable-xrc --disable-richtext
    --disable-webview
)

build_wx_gui() {
    [ -x "$wx_prefix/bin/wx-config" ] && return 0
    install_missing dpkg-dev make g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix \
        libz-mingw-w64-dev
    local work=$scratch/wx
    mkdir "$work"
    echo "Building wxWidgets for Windows into $wx_prefix (about 40 minutes at -j$jobs)"
    fetch_source wxwidgets3.2 "$work"
    local source
    source=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'wxwidgets*')
    mkdir "$work/build"
    # Through ccache where there is one, the paths below the scratch folder made relative, so
    # that a build broken off and started again compiles only what it had not.
    local launcher=""
    command -v ccache >/dev/null && launcher="ccache "
    (cd "$work/build" && export CCACHE_BASEDIR=$work &&
        CC="$launcher$host-gcc-posix" CXX="$launcher$host-g++-posix" \
            "$source/configure" "${wx_configure_options[@]}" >configure.log &&
        make -j"$jobs" >make.log &&
        make install DESTDIR="$work/stage" >install.log) ||
        { tail -n 20 "$work"/build/*.log >&2; return 1; }
    # Moved in whole so that an interrupted build never leaves a prefix that looks complete.
    mkdir -p "$(dirname "$wx_prefix")"
    mv "$work/stage$wx_prefix" "$wx_prefix"
}

# The whole Windows build, the dialog with it: both wx targets then come from the full
# wxWidgets, the engine's wxBase too, so that one program never links two builds of it.
build_dialog() {
    build_wx_gui
    "$top/scripts/build-windows.sh" "$1" -DFLASHTOOL_DIALOG=ON \
        -DwxWidgets_CONFIG_EXECUTABLE="$wx_prefix/bin/wx-config" >/dev/null
}

# The image is a few sectors and a part page of random bytes, so that a page written to the wrong
# address or left out shows.
make_image() {
    head -c 200003 /dev/urandom >"$1"
}

# Clicks at a point of the dialog, in its client coordinates (the layout is fixed).
click_at() {
    xdotool mousemove --window "$1" "$2" "$3" click 1 2>/dev/null
}

# The log's whole text, through the clipboard, which wine shares with the X display. Keys go
# through the XTEST extension to the window under the pointer: from keys sent to a window
# directly, wine lost the capitals of a typed path, and the file dialog refused it.
log_text() {
    local window=$1
    click_at "$window" 200 60
    xdotool key ctrl+Home ctrl+shift+End ctrl+c 2>/dev/null
    timeout 5 xclip -o -selection clipboard 2>/dev/null || true
}

# Waits up to SECONDS for the log to hold a line matching PATTERN; prints the log either way.
await_log() {
    local window=$1 pattern=$2 seconds=$3 text=""
    local deadline=$((SECONDS + seconds))
    while ((SECONDS < deadline)); do
        text=$(log_text "$window")
        grep -qE "$pattern" <<<"$text" && break
        sleep 1
    done
    printf '%s\n' "$text"
}

# Loads FOLDER/image.bin through the dialog's file dialog and presses Program Flash; prints the
# log once the run has ended, or what went wrong in a line starting "FAILED:".
program_through_dialog() {
    local window=$1 folder=$2 chooser
    # The library is loaded and the channels listed before the window shows its banner.
    await_log "$window" '^www\.example\.com' 30 >"$folder/start.log"
    if ! grep -q '^www\.example\.com' "$folder/start.log" ||
        grep -q 'Initialization failed' "$folder/start.log"; then
        echo "FAILED: the dialog did not start up on the simulated module; its log:"
        cat "$folder/start.log"
        return
    fi
    click_at "$window" 108 222
    chooser=$(timeout 30 xdotool search --sync --onlyvisible --name '^Please select a file$' \
        2>/dev/null | head -n 1) || true
    [ -n "$chooser" ] || { echo "FAILED: the file dialog never showed"; return; }
    # The file name field has the focus; the folder the chooser opens in is wine's last one.
    xdotool mousemove --window "$chooser" 10 10 2>/dev/null
    xdotool type "$(winepath -w "$folder/image.bin")" 2>/dev/null
    xdotool key Return 2>/dev/null
    # Once the file dialog has gone, wine gives the focus back to the control that had it last,
    # the device list (the buttons are disabled while a command runs). Keys for the log sent
    # before that would land in the list: Ctrl+Shift+End there selects its last channel.
    local deadline=$((SECONDS + 30))
    while xdotool search --onlyvisible --name '^Please select a file$' >/dev/null 2>&1 &&
        ((SECONDS < deadline)); do sleep 0.5; done
    sleep 2
    await_log "$window" '^File selected' 30 >/dev/null
    click_at "$window" 323 222
    await_log "$window" '^(Programming (completed|failed)|No device found)' 300
}

# Run on a display of its own: starts the dialog in FOLDER, programs through it and closes it.
drive_dialog() {
    local folder=$1 window
    (cd "$folder" && exec wine morvatflashconfig.exe) >"$folder/dialog.out" 2>&1 &
    local dialog=$!
    window=$(timeout 60 xdotool search --sync --onlyvisible --name "$title" 2>/dev/null |
        head -n 1) || true
    if [ -n "$window" ]; then
        program_through_dialog "$window" "$folder"
        # Closing unloads the simulated library, whose end must not hang the program.
        click_at "$window" 200 60
        xdotool key alt+F4 2>/dev/null
    else
        echo "FAILED: the dialog never showed; wine said:"
        cat "$folder/dialog.out"
    fi
    local deadline=$((SECONDS + 30))
    while kill -0 "$dialog" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.5; done
    if kill -0 "$dialog" 2>/dev/null; then
        echo "FAILED: the dialog was still running 30 s after its close"
        kill "$dialog"
    fi
}

if [ "${1:-}" = "--drive" ]; then
    drive_dialog "$2"
    exit
fi

run_dialog() {
    local build=$1 folder=$scratch/run
    mkdir -p "$folder"
    cp "$build/app/morvatflashconfig.exe" "$build/sim/Ftd2xx.dll" "$folder/"
    make_image "$folder/image.bin"
    # Neither .NET nor a browser engine is wanted: wine would offer to download them.
    export WINEPREFIX=${WINEPREFIX:-$scratch/wine} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    wineboot --init >/dev/null 2>&1
    FTSIM_FLASH_FILE=$(winepath -w "$folder/flash.bin")
    export FTSIM_FLASH_FILE FTSIM_PACE=0
    local log started=$SECONDS
    log=$(xvfb-run -a -s "-screen 0 1280x1024x24" bash "$self" --drive "$folder") || true
    # A prefix of the script's own goes with the scratch folder; its server first.
    if [ "$WINEPREFIX" = "$scratch/wine" ]; then
        wineserver -k 2>/dev/null || true
        wineserver -w 2>/dev/null || true
    fi
    printf '%s\n' "$log"
    if grep -q '^FAILED:' <<<"$log"; then
        return 1
    fi
    if ! grep -q '^Programming completed\.\.\.' <<<"$log"; then
        echo "FAILED: the dialog did not end its run with \"Programming completed...\"" >&2
        return 1
    fi
    if ! cmp -n "$(stat -c %s "$folder/image.bin")" "$folder/image.bin" "$folder/flash.bin"; then
        echo "FAILED: the simulated flash does not hold the image" >&2
        return 1
    fi
    echo "ok: the dialog under wine programmed the simulated flash with the image" \
        "($((SECONDS - started)) s on the display)"
}

install_missing cmake make xvfb xauth xdotool xclip wine wine64
build=${1:-$top/build-windows-dialog}
build_dialog "$build"
run_dialog "$build"
