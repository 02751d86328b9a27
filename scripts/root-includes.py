#!/usr/bin/env python3
"""Writes every #include of the project's own headers as its path from the project's root
("flash/link.h"), and gives the build that one include folder instead of one per folder.

A header is found as the compiler found it: beside the file that includes it first, then from the
root, then by its name where only one file has it (the name's nearest file for a name two folders
have). Each run of quoted includes is sorted again as clang-format sorts it, a .cpp file's own
header first. Files are only written where they change: run again, it changes nothing.

Usage: scripts/root-includes.py [--check]   (--check: list what would change, write nothing)
"""
import os
import re
import subprocess
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE = re.compile(r"\.(h|hpp|c|cc|cpp)$")
INCLUDE = re.compile(r'^(\s*#\s*include\s*)"([^"]+)"(.*)$')


def tracked():
    listed = subprocess.run(["git", "ls-files"], cwd=TOP, check=True, capture_output=True,
                            text=True).stdout.split("\n")
    return [path for path in listed if path and os.path.isfile(os.path.join(TOP, path))]


def by_name(files):
    names = {}
    for path in files:
        names.setdefault(os.path.basename(path), []).append(path)
    return names


def nearest(candidates, folder):
    """The candidate in the folder or the closest folder above it; None when that is no one."""
    def shared(path):
        a, b = os.path.dirname(path).split("/"), folder.split("/")
        n = 0
        while n < min(len(a), len(b)) and a[n] == b[n]:
            n += 1
        return n, -len(a)
    ranked = sorted(candidates, key=shared, reverse=True)
    if len(ranked) > 1 and shared(ranked[0]) == shared(ranked[1]):
        return None
    return ranked[0]


def resolved(name, folder, files, names):
    beside = os.path.normpath(os.path.join(folder, name))
    if beside in files:
        return beside
    if os.path.normpath(name) in files:
        return os.path.normpath(name)
    found = [path for path in names.get(os.path.basename(name), [])
             if path == name or path.endswith("/" + name)]
    return nearest(found, folder) if found else None


# clang-format's order (LLVM's include categories): a header of a folder named like a library's
# (json/) goes after the others.
LIBRARY_LIKE = re.compile(r"^(gtest|gmock|isl|json)/")


def sort_key(line):
    name = INCLUDE.match(line).group(2)
    return (1 if LIBRARY_LIKE.match(name) else 0, name.lower())


def sorted_runs(lines, path):
    """Each run of consecutive quoted includes sorted; a .cpp file's own header stays first."""
    stem = os.path.splitext(os.path.basename(path))[0]
    out, i = [], 0
    while i < len(lines):
        if not INCLUDE.match(lines[i]):
            out.append(lines[i])
            i += 1
            continue
        j = i
        while j < len(lines) and INCLUDE.match(lines[j]):
            j += 1
        run = lines[i:j]
        own = [line for line in run
               if path.endswith((".cpp", ".cc", ".c")) and
               os.path.splitext(os.path.basename(sort_key(line)[1]))[0] == stem.lower()]
        rest = sorted((line for line in run if line not in own), key=sort_key)
        out.extend(own[:1] + rest + own[1:])
        i = j
    return out


def rewrite_sources(files, names, check):
    changed, unknown = [], []
    for path in files:
        if not SOURCE.search(path):
            continue
        full = os.path.join(TOP, path)
        with open(full, encoding="utf-8") as f:
            text = f.read()
        lines = text.split("\n")
        folder = os.path.dirname(path)
        for n, line in enumerate(lines):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = resolved(match.group(2), folder, files, names)
            if target is None:
                unknown.append(f"{path}: {match.group(2)}")
                continue
            lines[n] = f'{match.group(1)}"{target}"{match.group(3)}'
        new = "\n".join(sorted_runs(lines, path))
        if new != text:
            changed.append(path)
            if not check:
                with open(full, "w", encoding="utf-8") as f:
                    f.write(new)
    return changed, unknown


# An include folder of the source tree: the folder itself or the root with a folder below it.
SOURCE_FOLDER = re.compile(r"^\$\{(CMAKE_CURRENT_SOURCE_DIR|PROJECT_SOURCE_DIR)\}(/[\w/.-]*)?$")
COMMAND = re.compile(r"^([ \t]*)(target_include_directories|include_directories)\(([^()]*)\)[ \t]*\n",
                     re.M)
KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE", "SYSTEM", "BEFORE", "AFTER"}


def without_source_folders(match):
    indent, command, arguments = match.group(1), match.group(2), match.group(3).split()
    if f"{command}({' '.join(arguments)})" == ROOT_LINE:
        return match.group(0)
    kept = [a for a in arguments if not SOURCE_FOLDER.match(a)]
    if len(kept) == len(arguments):
        return match.group(0)
    named = [a for a in kept[1 if command == "target_include_directories" else 0:]
             if a not in KEYWORDS]
    if not named:
        return ""
    return f"{indent}{command}({' '.join(kept)})\n"


ROOT_LINE = "include_directories(${PROJECT_SOURCE_DIR})"
ROOT_BLOCK = ("# Every header is included by its path from here (\"flash/link.h\").\n" + ROOT_LINE +
              "\n\n")


def rewrite_cmake(files, check):
    changed = []
    for path in files:
        if os.path.basename(path) != "CMakeLists.txt" and not path.endswith(".cmake"):
            continue
        full = os.path.join(TOP, path)
        with open(full, encoding="utf-8") as f:
            text = f.read()
        new = COMMAND.sub(without_source_folders, text)
        # No blank line left at the start or doubled where a command went.
        if not text.startswith("\n"):
            new = new.lstrip("\n")
        if "\n\n\n" not in text:
            new = re.sub(r"\n{3,}", "\n\n", new)
        if path == "CMakeLists.txt" and ROOT_LINE not in new:
            anchor = new.index("option(FLASHTOOL_SANITIZE")
            new = new[:anchor] + ROOT_BLOCK + new[anchor:]
        if new != text:
            changed.append(path)
            if not check:
                with open(full, "w", encoding="utf-8") as f:
                    f.write(new)
    return changed


def rewrite_windows_check(check):
    """The compile check of the Windows branch passes its include folders itself."""
    path = "scripts/check-windows.sh"
    full = os.path.join(TOP, path)
    if not os.path.exists(full):
        return []
    with open(full, encoding="utf-8") as f:
        text = f.read()
    new = re.sub(r'(?: -I"\$top/(?:platform|d2xx)")+', ' -I"$top"', text)
    new = new.replace("<<<'#include \"d2xx_api.h\"'", "<<<'#include \"d2xx/d2xx_api.h\"'")
    if new == text:
        return []
    if not check:
        with open(full, "w", encoding="utf-8") as f:
            f.write(new)
    return [path]


def main():
    check = "--check" in sys.argv[1:]
    files = tracked()
    names = by_name(files)
    sources, unknown = rewrite_sources(set(files), names, check)
    cmake = rewrite_cmake(files, check)
    windows = rewrite_windows_check(check)
    for path in sources + cmake + windows:
        print(("would change " if check else "changed ") + path)
    for entry in unknown:
        print("left as it is (no file of the project): " + entry, file=sys.stderr)
    return 1 if check and (sources or cmake or windows) else 0


if __name__ == "__main__":
    sys.exit(main())
