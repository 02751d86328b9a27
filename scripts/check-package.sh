#!/usr/bin/env bash
# Builds the Debian package (from the release build in FOLDER when one is given: check-package.sh
# [FOLDER]) and checks it as a user would meet it: lintian, then the package
# unpacked into a scratch root, where its desktop entry, icons and manual pages are checked, the
# simulated module is confirmed out of the dynamic loader's way, and the installed programs run
# on the simulated module through their launchers (the dialog under Xvfb).
set -euo pipefail

# Starts a dialog, selects all of its log the way a user would, and prints what the X selection
# then holds. Run on a display of its own (the script calls itself so under xvfb-run).
if [ "${1:-}" = "--dialog-log" ]; then
    program=$2 scratch=$3
    (cd "$scratch" && exec "$program") >"$scratch/dialog.out" 2>&1 &
    dialog=$!
    window=$(timeout 30 xdotool search --sync --onlyvisible --name '^Tavik Flash Config Tool V2$' |
        head -n 1) || true
    text=""
    if [ -n "$window" ]; then
        for _ in $(seq 1 20); do
            xdotool mousemove --window "$window" 100 50 click 1 key ctrl+a
            text=$(timeout 5 xclip -o -selection primary 2>/dev/null) && [ -n "$text" ] && break
            sleep 0.5
        done
    fi
    kill "$dialog" 2>/dev/null || true
    wait "$dialog" 2>/dev/null || true
    printf '%s' "$text"
    exit 0
fi

self=$(readlink -f "$0")
top=$(dirname "$(dirname "$self")")
deb=$("$top/scripts/package.sh" "$@" | tail -n 1)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
root="$scratch/root"
failures=0
fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

check_lintian() {
    local report status=0
    report=$(lintian --fail-on error,warning --display-info "$deb" 2>&1) || status=$?
    # Lintian warns against running as root, as CI does; that line is not about the package.
    grep -v '^running with root privileges' <<<"$report" || true
    if [ "$status" -eq 0 ]; then pass "lintian: no errors or warnings"; else
        fail "lintian reports errors or warnings"
    fi
}

check_desktop_entries() {
    local entry icon program
    for entry in "$root"/usr/share/applications/*.desktop; do
        if desktop-file-validate "$entry"; then pass "desktop entry ${entry##*/}"; else
            fail "desktop-file-validate ${entry##*/}"
        fi
        icon=$(sed -n 's/^Icon=//p' "$entry")
        [ -e "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] ||
            fail "${entry##*/} names the icon $icon, which the package does not hold"
        # The program after an "env NAME=VALUE" that sets its environment.
        program=$(sed -n 's/^Exec=\(env \([A-Z_]*=[^ ]* \)*\)\{0,1\}\([^ ]*\).*/\3/p' "$entry")
        [ -x "$root/usr/bin/$program" ] ||
            fail "${entry##*/} starts $program, which the package does not hold"
    done
}

# The maintainer scripts reload udev's rules and replay the USB events, and never fail a package
# installation over it: not where udev does not run (udevadm failing), nor where it is missing.
check_maintainer_scripts() {
    local control="$scratch/control" stubs="$scratch/stubs" script action failing expected
    local status calls before=$failures
    local both=$'udevadm control --reload-rules\nudevadm trigger --subsystem-match=usb'
    dpkg-deb -e "$deb" "$control"
    mkdir -p "$stubs/with-udev"
    printf '#!/bin/sh\necho "udevadm $*" >>"$UDEVADM_CALLS"\n[ "$1" != "$UDEVADM_FAILING" ]\n' \
        >"$stubs/with-udev/udevadm"
    chmod +x "$stubs/with-udev/udevadm"
    for script in postinst:configure postrm:remove; do
        action=${script#*:}
        script=${script%:*}
        for failing in nothing control trigger missing; do
            case $failing in
            nothing | trigger) expected=$both ;;
            control) expected="udevadm control --reload-rules" ;;
            missing) expected="" ;;
            esac
            : >"$scratch/udevadm-calls"
            status=0
            PATH="$stubs/$([ "$failing" = missing ] && echo none || echo with-udev)" \
                UDEVADM_CALLS="$scratch/udevadm-calls" UDEVADM_FAILING=$failing \
                /bin/sh "$control/$script" "$action" || status=$?
            calls=$(cat "$scratch/udevadm-calls")
            if [ "$status" -ne 0 ] || [ "$calls" != "$expected" ]; then
                fail "$script $action, udevadm failing $failing: status $status, calls: $calls"
            fi
        done
    done
    if ((failures == before)); then
        pass "maintainer scripts reload udev where it runs and pass where it does not"
    fi
}

check_icons() {
    local png size before=$failures
    for png in "$root"/usr/share/icons/hicolor/*x*/apps/*.png; do
        size=$(basename "$(dirname "$(dirname "$png")")")
        if ! file -b "$png" | grep -q "^PNG image data, ${size/x/ x },"; then
            fail "icon ${png#"$root"} is not a $size PNG: $(file -b "$png")"
        fi
    done
    if ((failures == before)); then pass "icons rendered at their folders' sizes"; fi
}

check_manual_pages() {
    local program page warnings
    for program in "$root"/usr/bin/*; do
        page="$root/usr/share/man/man1/${program##*/}.1.gz"
        if [ ! -e "$page" ]; then
            fail "no manual page for ${program##*/}"
            continue
        fi
        warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
        if [ -n "$warnings" ]; then fail "man -l ${page##*/}: $warnings"; else
            pass "manual page ${page##*/}"
        fi
    done
}

# The completion bash-completion loads for tavikflash, tried on a command line as typed.
check_bash_completion() {
    local script="$root/usr/share/bash-completion/completions/tavikflash" offered
    if [ ! -x "$root/usr/bin/tavikflash" ]; then
        return
    fi
    if [ ! -f "$script" ]; then
        fail "no bash completion for tavikflash"
        return
    fi
    offered=$(bash -c 'source "$1" && COMP_WORDS=(tavikflash erase --c) COMP_CWORD=2 &&
        _tavikflash && echo "${COMPREPLY[*]}"' completion "$script" 2>&1) || true
    if [ "$offered" = "--channel --chip" ]; then pass "bash completion of tavikflash"; else
        fail "bash completion of 'tavikflash erase --c' offers: $offered"
    fi
}

# The loader's view of this system with the package installed: the system's own configuration,
# and whatever configuration the package adds.
check_simulation_out_of_loader_way() {
    local view="$scratch/loader-view"
    cp -a "$root" "$view"
    mkdir -p "$view/etc/ld.so.conf.d"
    cp -n /etc/ld.so.conf "$view/etc/" 2>/dev/null || true
    cp -n /etc/ld.so.conf.d/* "$view/etc/ld.so.conf.d/" 2>/dev/null || true
    if ldconfig -N -X -v -r "$view" 2>/dev/null | grep -q 'libftd2xx'; then
        fail "the dynamic loader finds a libftd2xx.so of the package"
    else
        pass "the simulated libftd2xx.so and the open-source backend are out of the loader's search path"
    fi
    if [ -e "$root/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/tavikflash/libftdi/libftd2xx.so" ]; then
        pass "the open-source backend is in its private folder"
    else
        fail "the package holds no open-source backend in /usr/lib/<multiarch>/tavikflash/libftdi"
    fi
    if find "$root" -type f -exec readelf -d {} + 2>/dev/null | grep -qE 'RPATH|RUNPATH'; then
        fail "an installed binary carries a library search path"
    fi
}

# Whether FTDI's own library is installed here; then the programs started without their
# launchers find a real one, and their no-library start cannot be checked.
ftdi_library_installed() { ldconfig -p | grep -q 'libftd2xx\.so'; }

# The launcher keeps the simulated flash in the user's state folder: a verify in a second run sees
# what the first programmed, and sees the difference once the flash is gone.
check_demo_flash_kept() {
    local image=$1 demo="$root/usr/bin/tavikflash-demo" programmed=0 verified=0 erased=0
    "$demo" program "$image" --quiet || programmed=$?
    "$demo" verify "$image" --quiet || verified=$?
    rm -f "$XDG_STATE_HOME/tavikflash/simulated-flash.bin"
    "$demo" verify "$image" --quiet 2>/dev/null || erased=$?
    if [ "$programmed$verified$erased" = 001 ]; then
        pass "tavikflash-demo keeps the flash between runs"
    else
        fail "tavikflash-demo statuses: program $programmed, verify $verified," \
            "verify once the flash file is gone $erased"
    fi
}

check_command_line() {
    local output status
    if [ ! -x "$root/usr/bin/tavikflash" ]; then
        echo "skipped: the package holds no tavikflash"
        return
    fi
    status=0
    output=$("$root/usr/bin/tavikflash-demo" list 2>&1) || status=$?
    if [ "$status" -eq 0 ] && grep -q 'Tavik Kintex 7 FPGA Module A' <<<"$output"; then
        pass "tavikflash-demo list finds the module"
    else
        fail "tavikflash-demo list (status $status): $output"
    fi
    check_demo_flash_kept "$root/usr/share/tavikflash/sample-kintex7.bin"
    if ! ftdi_library_installed; then
        status=0
        output=$("$root/usr/bin/tavikflash" list --usb d2xx 2>&1) || status=$?
        if [ "$status" -eq 5 ]; then pass "tavikflash --usb d2xx without FTDI's library exits 5"; else
            fail "tavikflash list --usb d2xx without a library (status $status): $output"
        fi
        # No module is attached here: the open-source path loads and finds none.
        status=0
        output=$("$root/usr/bin/tavikflash" list 2>&1) || status=$?
        if [ "$status" -eq 3 ] && grep -q '^usb: libftdi' <<<"$output"; then
            pass "tavikflash without FTDI's library takes the installed open-source path"
        else
            fail "tavikflash list on the open-source path (status $status): $output"
        fi
    fi
}

# What the dialog's log shows once started, on a display of its own.
dialog_log_text() {
    xvfb-run -a -s "-screen 0 1280x1024x24" "$self" --dialog-log "$1" "$scratch"
}

check_dialog() {
    local banner=$'TAVIK CONFIGURATION TOOL\nwww.example.com\n ' text
    text=$(dialog_log_text "$root/usr/bin/morvatflashconfig-demo")
    if [ "$text" = "$banner" ]; then pass "morvatflashconfig-demo shows its banner, nothing after"; else
        fail "morvatflashconfig-demo's log reads: $text"
    fi
    if ftdi_library_installed; then return; fi
    text=$(dialog_log_text "$root/usr/bin/morvatflashconfig")
    if [ "$text" = "$banner"$'\nError : Unable to load libftd2xx.so..\nInitialization failed' ]; then
        pass "morvatflashconfig without a library says so after its banner"
    else
        fail "morvatflashconfig's log without a library reads: $text"
    fi
}

# Installed without the package (a build configured as it comes, below /usr/local), the rules
# still go where udev reads them: the installation script the configuration writes says where.
check_local_udev_rules() {
    local build="$scratch/local-build"
    cmake -S "$top" -B "$build" -DFLASHTOOL_TESTS=OFF -DFLASHTOOL_BENCH=OFF >/dev/null
    if grep -q 'file(INSTALL DESTINATION "/etc/udev/rules.d"' \
        "$build/packaging/cmake_install.cmake"; then
        pass "an installation below /usr/local puts the udev rules in /etc/udev/rules.d"
    else
        fail "an installation below /usr/local puts the udev rules where udev does not read them"
    fi
}

check_lintian
check_maintainer_scripts
check_local_udev_rules
dpkg-deb -x "$deb" "$root"
check_desktop_entries
check_icons
check_manual_pages
check_bash_completion
check_simulation_out_of_loader_way
export FTSIM_PACE=0 XDG_STATE_HOME="$scratch/state"
check_command_line
check_dialog
if ((failures)); then
    echo "package check: $failures failed" >&2
    exit 1
fi
echo "package check: ${deb##*/} passed"
