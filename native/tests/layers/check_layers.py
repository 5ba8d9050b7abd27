#!/usr/bin/env python3
"""The native code's folders depend on each other one way.

Every folder of native/src, native/config and native/tests that holds C or C++ sources is
listed below with its floor and the folders it stands on. A file may include the files of its
own folder and of every folder it stands on, directly or through those folders. Anything else
is a climb (to a higher floor) or a crossing (to a folder on the same or a lower floor that it
does not stand on, such as a backend reaching into the core beside it). Includes are resolved
as the compiler resolves them: a quoted name in the including file's folder first, then in the
project's include directories, so a bare name is checked like a path. A folder missing from
the table, an include that resolves to nothing or to two files, and a table whose floors do not
rise are failures too.

    check_layers.py native
"""

import os
import pathlib
import posixpath
import re
import sys

# folder (relative to native/): (floor, the folders it stands on). A folder ending in "/..."
# takes its whole subtree; the others are exactly that folder.
#
# The core is the platform-neutral column from src/base to src/commands and src/startup. The
# platform interfaces (src/platform) and the shell interface (src/shell) sit low in it; their
# backends and fakes stand beside the core on those interfaces alone, so that no core folder
# reaches a backend and no backend reaches the core. src/program is the one floor that knows
# every backend, and the tests stand on what each tier exercises.
FOLDERS = {
    # the core
    "src/base": (0, []),
    "src/net": (1, ["src/base"]),
    "src/platform": (1, ["src/base"]),  # one interface per platform service
    "src/shell": (1, ["src/base"]),  # the webview shell's interface
    "src/app": (2, ["src/net", "src/platform", "src/shell", "config"]),
    "src/service": (3, ["src/app"]),
    "src/broadcast": (4, ["src/service"]),  # reaches the request routine in service/
    "src/commands": (5, ["src/broadcast"]),
    "src/startup": (5, ["src/broadcast"]),
    # the configuration carried in the program, and its build-time generator
    "config": (0, []),
    "config/generator": (1, ["config", "src/base"]),
    # backends and fakes, beside the core
    "src/platform/linux": (2, ["src/platform", "config"]),
    "src/platform/win32": (2, ["src/platform", "config"]),
    "src/platform/fake": (2, ["src/platform"]),
    "src/shell/fake": (2, ["src/shell"]),
    "src/shell/gtk": (3, ["src/shell", "src/platform/linux", "config"]),
    # the top: the program put together from the core and the backends of this platform
    "src/program": (6, ["src/commands", "src/startup", "src/shell/gtk", "src/platform/linux", "src/platform/win32"]),
    "src": (7, ["src/program"]),  # main.cpp
    # the tests
    "tests/support": (6, ["src/commands", "src/platform/fake", "src/shell/fake"]),
    "tests/simulator": (7, ["tests/support"]),
    "tests/unit/...": (8, ["tests/support", "src/startup", "config/generator"]),  # no backend
    "tests/fuzz": (8, ["tests/support"]),
    "tests/integration/...": (8, ["tests/simulator", "src/startup", "src/shell/gtk"]),
    "tests/e2e/...": (8, ["src/shell/gtk", "src/net"]),
    "tests/pages/...": (8, ["src/shell/gtk", "src/app"]),
    "tests/win32": (8, ["tests/simulator", "src/platform/win32"]),
    "tests/bench/...": (8, ["tests/simulator"]),
    "tests/tools/...": (8, ["src/net"]),
}

# The project's include directories (target_include_directories in the CMake files).
INCLUDE_DIRS = ["src", "config", "config/generator", "tests"]
SOURCE_SUFFIXES = {".c", ".cpp", ".h", ".hpp"}
SKIPPED_DIRS = {"node_modules"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def table_problems():
    problems = []
    for folder, (floor, bases) in FOLDERS.items():
        for base in bases:
            if base not in FOLDERS:
                problems.append(f"table: {folder} stands on {base}, which is not in the table")
            elif FOLDERS[base][0] >= floor:
                problems.append(f"table: {folder} (floor {floor}) stands on {base} (floor {FOLDERS[base][0]})")
    return problems


def reachable_from(folder):
    seen = set()
    todo = [folder]
    while todo:
        for base in FOLDERS[todo.pop()][1]:
            if base in FOLDERS and base not in seen:
                seen.add(base)
                todo.append(base)
    return seen


def folder_of(relative):
    """The table's folder that holds the file at `relative` (to native/), or None."""
    directory = pathlib.PurePosixPath(relative).parent
    for candidate in [directory, *directory.parents]:
        name = candidate.as_posix()
        if candidate == directory and name in FOLDERS:
            return name
        if name + "/..." in FOLDERS:
            return name + "/..."
    return None


def resolve(files, relative, quoted, name):
    """The files an include names, as the compiler searches: the including file's folder first
    (quoted includes only), then every include directory. Only ambiguity gives more than one."""
    if quoted:
        beside = posixpath.normpath(posixpath.join(posixpath.dirname(relative), name))
        if beside in files:
            return [beside]
    found = []
    for directory in INCLUDE_DIRS:
        candidate = posixpath.normpath(posixpath.join(directory, name))
        if candidate in files and candidate not in found:
            found.append(candidate)
    return found


def project_files(root):
    """Every file under src/, config/ and tests/, relative to native/."""
    files = set()
    for top in ("src", "config", "tests"):
        for folder, subfolders, names in os.walk(root / top):
            subfolders[:] = [d for d in subfolders if d not in SKIPPED_DIRS]
            for name in names:
                files.add(pathlib.Path(folder, name).relative_to(root).as_posix())
    return files


def main(native):
    root = pathlib.Path(native).resolve()
    failures = table_problems()
    reach = {folder: reachable_from(folder) for folder in FOLDERS}
    files = project_files(root)
    checked = 0
    for relative in sorted(f for f in files if pathlib.PurePosixPath(f).suffix in SOURCE_SUFFIXES):
        own = folder_of(relative)
        if own is None:
            failures.append(f"{relative}: its folder is not in the layer table")
            continue
        checked += 1
        text = (root / relative).read_text(encoding="utf-8", errors="replace")
        for mark, name in INCLUDE.findall(text):
            targets = resolve(files, relative, mark == '"', name)
            if not targets:
                if mark == '"':
                    failures.append(f'{relative}: includes "{name}", which resolves to no file')
                continue  # a system or third-party header
            if len(targets) > 1:
                failures.append(f'{relative}: includes "{name}", which resolves to more than one file: {", ".join(targets)}')
                continue
            target = targets[0]
            other = folder_of(target)
            if other is None:
                failures.append(f'{relative}: includes "{name}" ({target}), whose folder is not in the layer table')
            elif other != own and other not in reach[own]:
                own_floor, other_floor = FOLDERS[own][0], FOLDERS[other][0]
                how = "climbs" if other_floor > own_floor else "crosses"
                failures.append(f'{relative}: includes "{name}" ({target}): {how} from {own} (floor {own_floor}) '
                                f"to {other} (floor {other_floor}), which it does not stand on")
    for line in failures:
        print(line)
    print(f"{checked} files in {len(FOLDERS)} folders checked; {len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "native"))
