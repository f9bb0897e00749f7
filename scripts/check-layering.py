#!/usr/bin/env python3
"""Holds the floors of src/: a library may include only its own headers and those of the
libraries it declares as direct dependencies.

Each src/<folder>/CMakeLists.txt declares its libraries with
    plx_library(NAME SOURCES a.cc ... [HEADERS x.h ...] DEPS plx_other ...)
A header belongs to the library that lists its .cc (or lists it under HEADERS); a header of
a folder with one library belongs to that library. Every #include "folder/file.h" in a
library's sources and headers must name a header of the library itself or of a library in its
DEPS. Anything else is printed with its file and line, and the script exits 1.

Usage: check-layering.py [repository root]
"""
import os
import re
import sys

CALL = re.compile(r"plx_library\s*\((.*?)\)", re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
KEYWORDS = {"SOURCES", "HEADERS", "DEPS"}


def parse_libraries(src):
    """Returns {library: {"folder", "sources", "headers", "deps"}}."""
    libs = {}
    for folder in sorted(os.listdir(src)):
        cmake = os.path.join(src, folder, "CMakeLists.txt")
        if not os.path.isfile(cmake):
            continue
        with open(cmake, encoding="utf-8") as f:
            text = re.sub(r"#[^\n]*", "", f.read())
        for body in CALL.findall(text):
            words = body.split()
            name, lists, key = "plx_" + words[0], {k: [] for k in KEYWORDS}, None
            for w in words[1:]:
                if w in KEYWORDS:
                    key = w
                elif key and not w.startswith("$"):
                    lists[key].append(w)
            libs[name] = {
                "folder": folder,
                "sources": [f"{folder}/{s}" for s in lists["SOURCES"]],
                "headers": {f"{folder}/{h}" for h in lists["HEADERS"]},
                "deps": {d for d in lists["DEPS"] if d.startswith("plx_")},
            }
    return libs


def header_owners(src, libs):
    """Returns {"folder/file.h": library} for every header under src/."""
    owners = {}
    by_folder = {}
    for name, lib in libs.items():
        by_folder.setdefault(lib["folder"], []).append(name)
        for s in lib["sources"]:
            stem, _ = os.path.splitext(s)
            owners[stem + ".h"] = name
        for h in lib["headers"]:
            owners[h] = name
    for folder, names in by_folder.items():
        for entry in sorted(os.listdir(os.path.join(src, folder))):
            path = f"{folder}/{entry}"
            if entry.endswith((".h", ".inc")) and path not in owners:
                if len(names) == 1:
                    owners[path] = names[0]
                else:
                    owners[path] = None  # unassigned: reported below
    return owners


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    src = os.path.join(root, "src")
    libs = parse_libraries(src)
    owners = header_owners(src, libs)
    faults = [
        f"src/{h}: header of a folder with several libraries is in none of them "
        "(list it under HEADERS of one)"
        for h, o in sorted(owners.items()) if o is None
    ]
    for name, lib in sorted(libs.items()):
        own = [s for s in lib["sources"]] + [h for h, o in owners.items() if o == name]
        allowed = lib["deps"] | {name}
        for path in sorted(set(own)):
            full = os.path.join(src, path)
            if not os.path.isfile(full):
                continue
            with open(full, encoding="utf-8") as f:
                text = f.read()
            for m in INCLUDE.finditer(text):
                target = m.group(1)
                owner = owners.get(target)
                if owner is None or owner in allowed:
                    continue
                line = text.count("\n", 0, m.start()) + 1
                faults.append(
                    f"src/{path}:{line}: includes {target} of {owner}, "
                    f"which {name} does not declare in its DEPS")
    for fault in faults:
        print(fault)
    if faults:
        print(f"layering: {len(faults)} fault(s)")
        return 1
    print(f"layering: {len(libs)} libraries hold their floors")
    return 0


if __name__ == "__main__":
    sys.exit(main())
