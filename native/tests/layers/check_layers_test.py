#!/usr/bin/env python3
"""The layer check on a copy of the native sources: clean as it stands, and failing on each
injected fault with the reason it gives.

    check_layers_test.py native
"""

import contextlib
import io
import pathlib
import shutil
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import check_layers  # noqa: E402

# (file to add a line to or to create, the line, what the report must say)
CASES = [
    ("src/app/layout.cpp", '#include "platform/linux/secret_store_libsecret.hpp"', "crosses from src/app"),
    ("src/commands/dispatcher.cpp", '#include "program/run.hpp"', "climbs from src/commands"),
    ("src/shell/gtk/media_relay.cpp", '#include "app/app.hpp"', "crosses from src/shell/gtk"),
    ("src/shell/shell.hpp", '#include "app/records.hpp"', "climbs from src/shell"),
    ("src/platform/linux/paths.cpp", '#include "app/shared.hpp"', "crosses from src/platform/linux"),
    ("src/platform/file_dialog.hpp", '#include "app/app.hpp"', "climbs from src/platform"),
    # bare names, resolved beside the file and through the include directories
    ("src/net/url.cpp", '#include "app_context.hpp"', "crosses from src/net"),
    ("src/app/store_writer.cpp", '#include "shared.hpp"', None),
    ("src/shell/gtk/stacking.cpp", '#include "../../app/app.hpp"', "crosses from src/shell/gtk"),
    ("src/base/utf8.cpp", '#include "shared.hpp"', "resolves to no file"),
    ("src/base/utf8.cpp", "#include <app/app.hpp>", "climbs from src/base"),
    ("src/app/layout.cpp", '#include "support/fakes.hpp"', "climbs from src/app"),
    ("tests/unit/app/layout_test.cpp", '#include "shell/gtk/gtk_shell.hpp"', "crosses from tests/unit/..."),
    ("src/extra/thing.cpp", '#include "base/result.hpp"', "src/extra/thing.cpp: its folder is not in the layer table"),
]


def copy_sources(native, into):
    def ignore(folder, names):
        return [n for n in names if n in check_layers.SKIPPED_DIRS or
                (not (pathlib.Path(folder) / n).is_dir() and pathlib.Path(n).suffix not in check_layers.SOURCE_SUFFIXES)]

    for top in ("src", "config", "tests"):
        shutil.copytree(native / top, into / top, ignore=ignore)


def run_check(tree):
    report = io.StringIO()
    with contextlib.redirect_stdout(report):
        code = check_layers.main(str(tree))
    return code, report.getvalue()


def main(native):
    native = pathlib.Path(native)
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        pristine = pathlib.Path(scratch) / "pristine"
        copy_sources(native, pristine)
        code, report = run_check(pristine)
        if code != 0:
            failures.append("the tree as it stands fails:\n" + report)
        for file, line, expected in CASES:
            target = pristine / file
            before = target.read_text(encoding="utf-8") if target.exists() else None
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text((before or "") + "\n" + line + "\n", encoding="utf-8")
            code, report = run_check(pristine)
            if before is None:
                target.unlink()
            else:
                target.write_text(before, encoding="utf-8")
            if expected is None:
                if code != 0:
                    failures.append(f"{file} + {line}: failed, but it is allowed:\n{report}")
            elif code == 0 or expected not in report:
                failures.append(f"{file} + {line}: expected a failure saying {expected!r}, got:\n{report}")
    for failure in failures:
        print(failure)
    print(f"{len(CASES)} injected includes; {len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "native"))
