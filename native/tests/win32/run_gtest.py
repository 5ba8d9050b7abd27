#!/usr/bin/env python3
"""Runs one GoogleTest executable under an emulator (Wine) and judges it by what it reports.

The exit code alone is not enough there: a process that goes wrong inside the emulator can stop
printing and still exit with 0. So the cases the executable lists are compared with the cases
its XML report holds: every listed case must have run and passed.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET


def run(command, **kwargs):
    """Runs the command with its output in a file, printed when it exits: Wine's own processes,
    started by the first program that needs them, live on and keep the descriptors they
    inherited; a pipe to CTest would then stay open until the last Wine program ends."""
    with tempfile.TemporaryFile() as out:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                              check=False, **kwargs)
        out.seek(0)
        return done.returncode, out.read().decode("utf-8", "replace")


def listed_cases(command):
    returncode, output = run(command + ["--gtest_list_tests"])
    if returncode != 0:
        sys.exit(f"listing the cases failed ({returncode}):\n{output}")
    cases, suite = set(), None
    for line in output.splitlines():
        if not line.strip():
            continue
        if not line.startswith(" "):
            suite = line.split("#")[0].strip()
        else:
            name = line.split("#")[0].strip()
            if not (suite.startswith("DISABLED_") or name.startswith("DISABLED_")):
                cases.add(suite + name)
    return cases


def skip_reason(case):
    """The reason GTEST_SKIP() gave, with the place it was given in brackets: GoogleTest writes
    the place, a line feed, then the reason."""
    element = case.find("skipped")
    text = element.get("message", "") if element is not None else ""
    place, _, reason = text.partition("\n")
    reason = " ".join(reason.split()) or "no reason given"
    return f"{reason} ({place})" if place else reason


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--emulator", nargs="*", default=[])
    parser.add_argument("--report", required=True)
    parser.add_argument("executable")
    parser.add_argument("gtest_args", nargs="*")
    args = parser.parse_args()

    command = args.emulator + [args.executable]
    expected = listed_cases(command)
    if not expected:
        sys.exit("the executable lists no case")

    # Named relative to the folder it runs in: a Unix path is no absolute path to the program.
    folder, name = os.path.split(os.path.abspath(args.report))
    if os.path.exists(args.report):
        os.remove(args.report)
    returncode, output = run(command + [f"--gtest_output=xml:{name}"] + args.gtest_args, cwd=folder)
    print(output, end="", flush=True)

    passed, failed, skipped, missing = [], [], [], set(expected)
    try:
        root = ET.parse(args.report).getroot()
    except (OSError, ET.ParseError) as e:
        sys.exit(f"no readable report ({e}); exit code {returncode}")
    for case in root.iter("testcase"):
        name = case.get("classname", "") + "." + case.get("name", "")
        missing.discard(name)
        if case.get("result") == "skipped":
            skipped.append((name, skip_reason(case)))
            continue
        if case.get("result", "completed") != "completed" or case.get("status", "run") != "run":
            continue
        if case.find("failure") is not None or case.find("error") is not None:
            failed.append(name)
        else:
            passed.append(name)
    for name in sorted(failed):
        print(f"FAILED: {name}")
    for name in sorted(missing):
        print(f"NOT RUN: {name}")
    for name, reason in sorted(skipped):
        print(f"SKIPPED: {name}: {reason}")
    print(f"{len(passed)} passed, {len(failed) + len(missing)} failed, {len(skipped)} skipped")
    if returncode != 0:
        print(f"exit code {returncode}")
    sys.exit(0 if returncode == 0 and not failed and not missing else 1)


if __name__ == "__main__":
    main()
