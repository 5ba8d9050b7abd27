#!/usr/bin/env python3
"""What run_gtest.py reports of a run, with a stand-in for a GoogleTest executable: a script
that lists its cases and writes the XML report GoogleTest would write."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run_gtest.py")

# The report of GoogleTest 1.12 for a case skipped with a reason, one skipped without, one passed.
REPORT = """<?xml version="1.0" encoding="UTF-8"?>
<testsuites tests="3" failures="0" disabled="0" errors="0" time="0" name="AllTests">
  <testsuite name="HeldStore" tests="3" failures="0" disabled="0" skipped="2" errors="0" time="0">
    <testcase name="SavesWhileAReaderSharesDeletion" file="store_test.cpp" line="61" status="run" result="skipped" time="0" classname="HeldStore">
      <skipped message="store_test.cpp:61&#x0A;no renames with POSIX semantics here"><![CDATA[store_test.cpp:61
no renames with POSIX semantics here]]></skipped>
    </testcase>
    <testcase name="WaitsOutAReader" file="store_test.cpp" line="71" status="run" result="completed" time="0" classname="HeldStore" />
    <testcase name="SkippedBare" file="store_test.cpp" line="80" status="run" result="skipped" time="0" classname="HeldStore">
      <skipped message="store_test.cpp:80&#x0A;"><![CDATA[store_test.cpp:80
]]></skipped>
    </testcase>
  </testsuite>
</testsuites>
"""

FAKE = textwrap.dedent('''\
    import sys
    args = sys.argv[1:]
    if args == ["--gtest_list_tests"]:
        print("HeldStore.")
        print("  SavesWhileAReaderSharesDeletion")
        print("  WaitsOutAReader")
        print("  SkippedBare")
        sys.exit(0)
    name = [a for a in args if a.startswith("--gtest_output=xml:")][0].split(":", 1)[1]
    with open(name, "w") as out:
        out.write(REPORT)
    ''')


class Skipped(unittest.TestCase):
    def run_runner(self):
        with tempfile.TemporaryDirectory() as folder:
            fake = os.path.join(folder, "fake_tests.py")
            with open(fake, "w") as f:
                f.write("REPORT = " + repr(REPORT) + "\n" + FAKE)
            done = subprocess.run([sys.executable, RUNNER, "--emulator", sys.executable,
                                   "--report", os.path.join(folder, "report.xml"), fake],
                                  capture_output=True, text=True, check=False)
            return done.returncode, done.stdout

    def test_each_skipped_case_with_its_reason_and_the_count(self):
        code, output = self.run_runner()
        self.assertEqual(code, 0, output)
        lines = output.splitlines()
        self.assertIn("SKIPPED: HeldStore.SavesWhileAReaderSharesDeletion: no renames with POSIX semantics here"
                      " (store_test.cpp:61)", lines)
        self.assertIn("SKIPPED: HeldStore.SkippedBare: no reason given (store_test.cpp:80)", lines)
        self.assertIn("1 passed, 0 failed, 2 skipped", lines)


if __name__ == "__main__":
    unittest.main()
