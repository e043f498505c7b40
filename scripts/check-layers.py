#!/usr/bin/env python3
"""The layers of src/ as docs/architecture.md draws them, checked over the includes and the link lines.

Every library sees the one include root src/, so the compiler cannot tell a wrong include from a right
one: this script can. It fails when a file includes a folder its library may not use, Qt outside the
windows, libsystemd outside platform, pcsc-lite outside the few card files that wrap it, or when a
library's CMakeLists.txt links a layer (or pcsc-lite, Qt, libsystemd) it may not use.

Usage: scripts/check-layers.py [TOP]   (TOP: the source tree, by default the one holding this script)
"""
import os
import re
import sys

# Folder (or file) -> the project folders its includes may name. Keep in step with the layer table of
# docs/architecture.md. "generated" is the build's generated/Version.h (the tarvik_version target).
MAY_USE = {
    "src/common": set(),
    "src/card": {"common"},
    "src/archive": {"common"},
    "src/platform": {"common"},
    "src/report": {"card", "archive", "platform", "common", "generated"},
    "src/cli": {"report", "card", "archive", "platform", "common", "generated"},
    "src/ui": {"report", "card", "archive", "platform", "common", "generated"},
    "src/main.cpp": {"ui", "cli", "report", "card", "archive", "platform", "common", "generated"},
    "tools": {"card", "archive", "common", "tools"},
}

# Outside libraries that only some layers may include.
QT_ALLOWED = {"src/ui", "src/main.cpp"}
SYSTEMD_ALLOWED = {"src/platform"}
# The files that wrap pcsc-lite; no header includes it, so its macros reach nobody else.
PCSC_ALLOWED_FILES = {
    "src/card/PcscLite.cpp",  # every SCard* call of the program
    "src/card/Pcsc.cpp",  # pcsc-lite's error texts
    "src/card/PcscTrace.cpp",  # the trace's names of the result codes
    "src/card/PinPad.cpp",  # the keypad's tags and structures, where checked against reader.h
}

# Library target -> its folder, for the link lines.
TARGETS = {
    "tarvik_common": "common",
    "tarvik_card": "card",
    "tarvik_archive": "archive",
    "tarvik_platform": "platform",
    "tarvik_report": "report",
    "tarvik_cli": "cli",
    "tarvik_ui": "ui",
}
# Link items every library may name: the build's options and the version header.
LINK_ALWAYS = {"tarvik_options", "tarvik_version", "PUBLIC", "PRIVATE", "INTERFACE"}
LINK_OUTSIDE = {"PkgConfig::PCSC": {"card"}, "PkgConfig::SYSTEMD": {"platform"}}

PCSC_HEADERS = {"winscard.h", "pcsclite.h", "reader.h", "wintypes.h", "ifdhandler.h"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
QT_HEADER = re.compile(r"^(Q[A-Za-z0-9]+|Qt[A-Za-z0-9]*/.*|q[a-z0-9_]+\.h)$")
SOURCE_ENDINGS = (".cpp", ".h", ".cpp.in", ".h.in")


def unit_of(path):
    """The key of MAY_USE that governs a path, or None for files outside the layers."""
    for key in sorted(MAY_USE, key=len, reverse=True):
        if path == key or path.startswith(key + "/"):
            return key
    return None


def check_include(path, unit, bracket, name):
    """The reason an include is not allowed, or None."""
    base = os.path.basename(name)
    if name.startswith("PCSC/") or (bracket == "<" and base in PCSC_HEADERS and "/" not in name):
        if path not in PCSC_ALLOWED_FILES:
            return "pcsc-lite outside the files that wrap it (" + ", ".join(sorted(PCSC_ALLOWED_FILES)) + ")"
        return None
    if bracket == "<":
        if QT_HEADER.match(name) and unit not in QT_ALLOWED:
            return "Qt outside the windows"
        if name.startswith("systemd/") and unit not in SYSTEMD_ALLOWED:
            return "libsystemd outside platform"
        return None
    if "/" not in name:
        # What uic and moc generate next to a window's class.
        if unit in QT_ALLOWED and re.match(r"^(ui_\w+\.h|\w+\.moc|moc_\w+\.cpp)$", name):
            return None
        return 'an include that does not name its folder under src/ ("card/TarvikCard.h")'
    folder = name.split("/", 1)[0]
    own = os.path.basename(unit) if not unit.endswith(".cpp") else None
    if folder == own or folder in MAY_USE[unit]:
        return None
    return "the layer '" + folder + "', which " + unit + " may not use"


def check_sources(top):
    faults = []
    for root in ("src", "tools"):
        for folder, dirs, files in os.walk(os.path.join(top, root)):
            dirs.sort()
            for file in sorted(files):
                if not file.endswith(SOURCE_ENDINGS):
                    continue
                path = os.path.relpath(os.path.join(folder, file), top).replace(os.sep, "/")
                unit = unit_of(path)
                if unit is None:
                    faults.append(path + ": a source file outside the layers of docs/architecture.md")
                    continue
                with open(os.path.join(top, path), encoding="utf-8", errors="replace") as source:
                    for number, line in enumerate(source, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        why = check_include(path, unit, match.group(1), match.group(2))
                        if why:
                            faults.append("%s:%d: #include %s%s%s: %s" % (
                                path, number, match.group(1), match.group(2),
                                ">" if match.group(1) == "<" else '"', why))
    return faults


def link_calls(text):
    """(target, [items]) of every target_link_libraries call of a CMake file."""
    text = re.sub(r"#[^\n]*", "", text)
    for match in re.finditer(r"target_link_libraries\s*\(([^)]*)\)", text):
        words = match.group(1).split()
        if words:
            yield words[0], words[1:]


def check_links(top):
    faults = []
    for folder in sorted(set(TARGETS.values())):
        path = "src/" + folder + "/CMakeLists.txt"
        try:
            with open(os.path.join(top, path), encoding="utf-8") as cmake:
                text = cmake.read()
        except FileNotFoundError:
            continue
        for target, items in link_calls(text):
            if TARGETS.get(target) != folder:
                continue
            allowed = MAY_USE["src/" + folder]
            scope = None
            for item in items:
                if item in ("PUBLIC", "PRIVATE", "INTERFACE"):
                    scope = item
                    continue
                if item in LINK_ALWAYS:
                    continue
                if item in TARGETS:
                    if TARGETS[item] != folder and TARGETS[item] not in allowed:
                        faults.append("%s: %s links %s, a layer it may not use" % (path, target, item))
                elif item in LINK_OUTSIDE:
                    if folder not in LINK_OUTSIDE[item]:
                        faults.append("%s: %s links %s, which it may not use" % (path, target, item))
                    elif scope != "PRIVATE":
                        faults.append("%s: %s links %s %s: it must stay PRIVATE" % (path, target, scope, item))
                elif item.startswith("Qt6::") and "src/" + folder not in QT_ALLOWED:
                    faults.append("%s: %s links %s outside the windows" % (path, target, item))
    return faults


def main():
    top = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    faults = check_sources(top) + check_links(top)
    for fault in faults:
        print("check-layers: " + fault, file=sys.stderr)
    if faults:
        print("check-layers: %d fault(s); the layers are drawn in docs/architecture.md" % len(faults),
              file=sys.stderr)
        return 1
    print("check-layers: the includes and link lines keep to the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
