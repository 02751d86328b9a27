#!/usr/bin/env bash
# Runs every ```sh block of README.md and docs/*.md as written, each in a bash of its own with -e,
# so that a command the guide shows and the tool no longer takes is found. A block that cannot run
# here (sudo, a real module's set-up, a window, a run of many minutes) carries the line
# "<!-- not run by scripts/check-docs.sh: REASON -->" just above it and is skipped. Every link to
# a file of the clone must lead to it, and to a heading of it where it names one.
#
# The blocks run from a scratch folder that mirrors the clone (its entries linked, so build/ is the
# one given), where design.bit, design.bin, design.mcs and golden.bit are a golden image that
# starts update.bit at 8 MiB, and where `tavikflash` is the build's on a simulated module of its
# own, its flash erased for each block: what the guide shows for an installed tool on a real
# module runs as tavikflash-demo runs it.
#
#   scripts/check-docs.sh [BUILD-FOLDER] [FILE.md...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
shift || true
files=("$@")
[ ${#files[@]} -gt 0 ] || files=("$top/README.md" "$top"/docs/*.md)
for needed in cli/tavikflash sim/libftd2xx.so demo/sample-kintex7.bit demo/make_sample_image; do
    [ -e "$build/$needed" ] || { echo "check-docs: $build/$needed is missing: build it first" >&2; exit 2; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
stage="$scratch/clone"
mkdir -p "$stage" "$scratch/bin"
for entry in "$top"/* "$top"/.ci; do
    [ "$(basename "$entry")" = build ] || ln -s "$entry" "$stage/$(basename "$entry")"
done
ln -s "$build" "$stage/build"
# design.* and golden.bit: the golden image of a MultiBoot layout, which starts update.bit at 8 MiB.
"$build/demo/make_sample_image" "$stage/design.bin" 9600 --bit "$stage/design.bit" \
    --mcs "$stage/design.mcs" --golden 0x800000
cp "$stage/design.bit" "$stage/golden.bit"
cp "$build/demo/sample-kintex7.bit" "$stage/update.bit"
cat >"$scratch/bin/tavikflash" <<EOF
#!/bin/sh
LD_LIBRARY_PATH="$build/sim" FTSIM_FLASH_FILE="\${FTSIM_FLASH_FILE:-$scratch/module-flash.bin}" \\
    exec "$build/cli/tavikflash" "\$@"
EOF
chmod +x "$scratch/bin/tavikflash"

# Prints each runnable block as "FILE:LINE" then its lines, blocks apart by a NUL.
blocks() {
    awk -v name="$1" '
        /^<!-- not run by scripts\/check-docs\.sh:/ { skip = 1; next }
        /^```sh$/ && !inside { inside = 1; start = FNR; text = ""; next }
        /^```$/ && inside { inside = 0; if (!skip) printf "%s:%d\n%s%c", name, start, text, 0; skip = 0; next }
        inside { text = text $0 "\n"; next }
        /[^ ]/ { skip = 0 }
    ' "$1"
}

failed=0
ran=0
# Every link to a file of the clone leads to one that is there, and to a heading it has.
anchors() {
    sed -n 's/^#\{1,6\} //p' "$1" | tr '[:upper:]' '[:lower:]' | sed 's/[^a-z0-9 _-]//g; s/ /-/g'
}
for file in "${files[@]}"; do
    folder=$(dirname "$file")
    while IFS= read -r target; do
        path=${target%%#*}
        linked=$file
        [ -z "$path" ] || linked="$folder/$path"
        if [ ! -e "$linked" ]; then
            failed=$((failed + 1))
            echo "FAILED  ${file#"$top/"}: the link to $target leads nowhere"
        elif [ "$target" != "$path" ] && ! anchors "$linked" | grep -qx -- "${target#*#}"; then
            failed=$((failed + 1))
            echo "FAILED  ${file#"$top/"}: $target names no heading there"
        fi
    done < <(grep -o '](\([^)#:][^):]*\|#[^)]*\))' "$file" | sed 's/^](//; s/)$//')
done
for file in "${files[@]}"; do
    while IFS= read -r -d '' block; do
        where=${block%%$'\n'*}
        script=${block#*$'\n'}
        ran=$((ran + 1))
        rm -f "$scratch"/module-flash.bin*
        start=$SECONDS
        if (cd "$stage" && PATH="$scratch/bin:$PATH" timeout 300 bash -e -c "$script") \
            >"$scratch/out" 2>&1; then
            echo "ok      ${where#"$top/"} ($((SECONDS - start)) s)"
        else
            status=$?
            failed=$((failed + 1))
            echo "FAILED  ${where#"$top/"} (status $status):"
            sed 's/^/    /' "$scratch/out" | tail -20
        fi
    done < <(blocks "$file")
done
echo "check-docs: $ran blocks run; $failed checks failed"
[ "$failed" -eq 0 ]
