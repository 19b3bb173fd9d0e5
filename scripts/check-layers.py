#!/usr/bin/env python3
"""Fails when a C or C++ file includes a header of a folder above its own.

The folder order is read from the first fenced block under the heading
"Folders and what they may use" in ARCHITECTURE.md, top first:

  - a line that starts in the first column names one or more folders
    (words ending in "/"); what follows them is their description;
  - a line whose first mark is "|" steps down one level; folder lines with
    no such line between them share one level;
  - "upward exception: FILE -> HEADER" allows one named include.

A file belongs to the longest listed folder its path starts with. It may
include its own folder's headers and those of any lower level, never those
of its own level or above. A folder holding C or C++ files that no listed
folder covers is an error: give it a line in the diagram.

Usage: scripts/check-layers.py [repository root]
"""
import os
import re
import sys

HEADING = "## Folders and what they may use"
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cpp")
SKIPPED_DIRS = {".git", "node_modules"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def read_diagram(architecture_path):
    """Returns ({folder: level}, {(file, header)}); level 0 is the top."""
    with open(architecture_path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    try:
        start = lines.index(HEADING)
    except ValueError:
        sys.exit(f"{architecture_path}: no heading '{HEADING}'")
    fence = next((i for i in range(start, len(lines)) if lines[i].startswith("```")), None)
    if fence is None:
        sys.exit(f"{architecture_path}: no diagram block under '{HEADING}'")
    levels, exceptions = {}, set()
    level, level_has_folders = 0, False
    for line in lines[fence + 1:]:
        if line.startswith("```"):
            break
        exception = re.match(r"upward exception:\s*(\S+)\s*->\s*(\S+)", line)
        if exception:
            exceptions.add((exception.group(1), exception.group(2)))
        elif line.lstrip().startswith("|"):
            if level_has_folders:
                level, level_has_folders = level + 1, False
        elif line and not line[0].isspace():
            for word in line.split():
                if not word.endswith("/"):
                    break
                levels[word] = level
                level_has_folders = True
    if not levels:
        sys.exit(f"{architecture_path}: the diagram names no folder")
    return levels, exceptions


def owning_folder(path, levels):
    """The longest listed folder that path lies in, or None."""
    best = None
    for folder in levels:
        if path.startswith(folder) and (best is None or len(folder) > len(best)):
            best = folder
    return best


def source_files(root):
    for directory, subdirs, files in os.walk(root):
        subdirs[:] = sorted(d for d in subdirs if d not in SKIPPED_DIRS and
                            not (directory == root and d.startswith("build")))
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(directory, name), root)


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), ".."))
    levels, exceptions = read_diagram(os.path.join(root, "ARCHITECTURE.md"))
    problems = []
    unlisted = set()
    for path in source_files(root):
        folder = owning_folder(path, levels)
        if folder is None:
            unlisted.add(os.path.dirname(path) + "/")
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for include in INCLUDE.findall(text):
            # Only headers of this repository named from its root count;
            # generated and third-party headers are no layer of ours.
            if not os.path.isfile(os.path.join(root, include)):
                continue
            target = owning_folder(include, levels)
            if target is None or target == folder or (path, include) in exceptions:
                continue
            if levels[target] <= levels[folder]:
                where = "above" if levels[target] < levels[folder] else "beside"
                problems.append(f"{path}: includes {include}, and {target} is {where} {folder}")
    for folder in sorted(unlisted):
        problems.append(f"{folder}: holds C/C++ files but is not in the folder diagram of "
                        "ARCHITECTURE.md; give it a line at its level")
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"layering check: {len(problems)} problem(s)", file=sys.stderr)
        return 1
    print(f"layering check: {len(levels)} folders, no upward include")
    return 0


if __name__ == "__main__":
    sys.exit(main())
