#!/usr/bin/env python3
"""The runner's own behaviour (conformance/run): a crash, a hang and a
malformed reply fail their cases and the program is started again for the
next one; the failure list is honoured exactly (a listed case that passes,
fails in another way, or does not exist fails the run). Standard library
only; scratch files under build/, removed at the end.

usage: python3 conformance/tests/test_run.py
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
KIT = os.path.dirname(HERE)
ROOT = os.path.dirname(KIT)
HEADER_ALONE = "0205000100000000000000"
HEADER_MSG = {"cmd": 5, "seq": 1, "encrypt": 0, "params": []}


def case(name, wire, expect):
    return {"name": name, "level": "required", "op": "decode", "wire": wire, "key": None, "expect": expect}


# Run in this order: the good case comes after the crash, the hang and the
# malformed reply, so it passes only when the program was started again.
CASES = [
    case("t/crash", "aa", {"messages": [HEADER_MSG]}),
    case("t/hang", "bb", {"messages": []}),
    case("t/malformed", "cc", {"messages": []}),
    case("t/good", HEADER_ALONE, {"messages": [HEADER_MSG]}),
    case("t/wrong", "dd", {"messages": [HEADER_MSG]}),
    case("t/refused", "ee", {"refused": {"code": 11, "offset": 0}, "messages": []}),
    case("t/refused elsewhere", "ee", {"refused": {"code": 11, "offset": 3}, "messages": []}),
    case("t/not refused", HEADER_ALONE, {"refused": {"code": 11, "offset": 0}, "messages": []}),
]
FAILING = {"t/crash": "crash", "t/hang": "timeout", "t/malformed": "protocol", "t/wrong": "mismatch",
           "t/refused elsewhere": "refused", "t/not refused": "accepted"}


class RunnerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(os.path.join(ROOT, "build"), exist_ok=True)
        cls.dir = tempfile.mkdtemp(prefix="conformance-tests-", dir=os.path.join(ROOT, "build"))
        os.makedirs(os.path.join(cls.dir, "cases"))
        with open(os.path.join(cls.dir, "cases", "t.json"), "w") as f:
            json.dump({"cases": CASES}, f)
        with open(os.path.join(cls.dir, "programs.json"), "w") as f:
            json.dump({"programs": {"fake": {"command": ["{python}", os.path.join(HERE, "fake_program.py")],
                                             "ops": ["decode"]}}}, f)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def run_kit(self, listed):
        expected = os.path.join(self.dir, "expected")
        shutil.rmtree(expected, ignore_errors=True)
        os.makedirs(expected)
        with open(os.path.join(expected, "fake.txt"), "w") as f:
            f.write("# a comment line\n\n" + "".join(line + "\n" for line in listed))
        r = subprocess.run([sys.executable, os.path.join(KIT, "run"), "--cases", os.path.join(self.dir, "cases"),
                            "--programs", os.path.join(self.dir, "programs.json"), "--expected", expected,
                            "--timeout", "1", "--scratch", self.dir], capture_output=True, text=True, timeout=120)
        return r.returncode, r.stdout

    def unexpected(self, out):
        return sorted(l.split(": ", 2)[1].split(" [")[0] for l in out.splitlines() if l.startswith("UNEXPECTED"))

    def test_failures_without_a_list(self):
        rc, out = self.run_kit([])
        self.assertEqual(rc, 1, out)
        self.assertEqual(self.unexpected(out), sorted(FAILING), out)
        for name, kind in FAILING.items():
            self.assertIn("%s [required, %s]" % (name, kind), out)
        self.assertIn("fake: 8 cases run, 2 passed, 0 failed as listed, 6 unexpected", out)
        self.assertIn("conformance: 2 tests passed, 6 tests failed out of 8", out)

    def test_listed_failures_pass_the_run(self):
        for with_kind in (True, False):
            rc, out = self.run_kit(["%s # %s" % (n, k + ": why" if with_kind else "why") for n, k in FAILING.items()])
            self.assertEqual(rc, 0, out)
            self.assertIn("2 passed, 6 failed as listed, 0 unexpected", out)

    def test_stale_or_wrong_lists_fail_the_run(self):
        listed = ["%s # %s: why" % (n, k) for n, k in FAILING.items()]
        for extra, words in ((["t/good # why"], "passes, but the failure list"),
                             (["t/no such case # why"], "but there is no such case")):
            rc, out = self.run_kit(listed + extra)
            self.assertEqual(rc, 1, out)
            self.assertIn(words, out)
        wrong = [l.replace("t/wrong # mismatch", "t/wrong # crash") for l in listed]
        rc, out = self.run_kit(wrong)
        self.assertEqual(rc, 1, out)
        self.assertIn("t/wrong: fails as mismatch, listed as crash", out)


if __name__ == "__main__":
    result = unittest.main(exit=False).result
    failed = len(result.failures) + len(result.errors)
    # The totals in the form the test command adds up.
    print("conformance runner: %d tests passed, %d tests failed out of %d"
          % (result.testsRun - failed, failed, result.testsRun))
    sys.exit(1 if failed else 0)
