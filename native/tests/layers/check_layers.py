#!/usr/bin/env python3
"""Dependencies of the platform-neutral code run one way: a folder includes only folders on
lower floors (and itself). Prints every include that climbs and fails when there is one.

    check_layers.py native/src
"""

import pathlib
import re
import sys

# Lowest first. A folder may include its own floor only within itself.
FLOORS = {
    "base": 0,
    "net": 1,
    "shell": 1,  # the interface and the in-memory fake; shell/gtk is a backend, not checked here
    "app": 2,  # state, store, records, front state, layout, viewer, windows, local items
    "service": 3,  # request routine, sign-in and sign-out, menu synchronisation, background tasks
    "broadcast": 4,  # broadcast service state, commands, connection task (reaches service/api)
    "commands": 5,  # the command table and the bodies that belong to no other module
    "startup": 5,  # the setup hook and the second-instance callback
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(path):
    parts = pathlib.PurePosixPath(path).parts
    if not parts or parts[0] not in FLOORS:
        return None
    if parts[0] == "shell" and len(parts) > 1 and parts[1] == "gtk":
        return None
    return parts[0]


def main(src):
    root = pathlib.Path(src)
    climbs = []
    for file in sorted(root.rglob("*")):
        if file.suffix not in (".hpp", ".cpp"):
            continue
        own = folder_of(file.relative_to(root).as_posix())
        if own is None:
            continue
        for included in INCLUDE.findall(file.read_text(encoding="utf-8")):
            other = folder_of(included)
            if other is None or other == own:
                continue
            if FLOORS[other] >= FLOORS[own]:
                climbs.append(f"{file.relative_to(root)}: includes {included} ({own} -> {other})")
    for line in climbs:
        print(line)
    print(f"{len(climbs)} include(s) climbing")
    return 1 if climbs else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "native/src"))
