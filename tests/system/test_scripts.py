"""The scripts of scripts/ answer --help and -h with their usage and do nothing else, and refuse
an argument they do not take with their usage on standard error."""

import os
import shutil
import subprocess
import tempfile
import unittest

# Each script, and an argument it does not take.
SCRIPTS = [
    ("run", "--no-such-option"),
    ("test", "--no-such-option"),
    ("test-analysis", "no-such-part"),
    ("test-coverage", "--no-such-option"),
    ("test-fuzz", "--no-such-option"),
    ("test-leak", "--no-such-option"),
    ("test-package", "--no-such-option"),
    ("test-sanitized", "no-such-sanitizer"),
    ("test-network", "--no-such-option"),
    ("test-target", "--no-such-option"),
    ("test-docs", "--no-such-option"),
]
# What the scripts do their work with: each is replaced by a command that notes its call and
# fails, so that anything started shows.
TOOLS = ["apt-get", "cmake", "ctest", "cpack", "ninja", "make", "g++", "gcc", "clang++",
         "clang-format", "clang-format-14", "clang-tidy", "clang-tidy-14", "cppcheck", "gcovr",
         "gcov", "valgrind", "lintian", "dpkg", "dpkg-deb", "dpkg-query", "unshare", "ip",
         "qemu-arm-static", "systemd-analyze", "mktemp", "git", "setsid", "taskset", "nice",
         "ionice"]


def source_dir():
    return os.environ.get("DRV_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")


def files_below(top):
    return sorted(os.path.join(folder, name) for folder, dirs, files in os.walk(top)
                  for name in dirs + files)


class Scripts(unittest.TestCase):
    def setUp(self):
        # A copy of the scripts in a tree of their own: whatever one makes there shows.
        self.top = tempfile.mkdtemp(prefix="drv-scripts-")
        self.addCleanup(shutil.rmtree, self.top, True)
        self.repo = os.path.join(self.top, "repo")
        shutil.copytree(os.path.join(source_dir(), "scripts"), os.path.join(self.repo, "scripts"))
        shutil.copy(os.path.join(source_dir(), "CMakeLists.txt"), self.repo)
        shims = os.path.join(self.top, "bin")
        os.makedirs(shims)
        self.calls = os.path.join(self.top, "calls.log")
        for tool in TOOLS:
            path = os.path.join(shims, tool)
            with open(path, "w") as f:
                f.write(f'#!/bin/sh\necho "{tool} $*" >>{self.calls}\nexit 1\n')
            os.chmod(path, 0o755)
        self.env = {"PATH": f"{shims}:/usr/bin:/bin", "HOME": self.top, "LANG": "C.UTF-8",
                    "TMPDIR": self.top}

    def run_script(self, name, *args):
        return subprocess.run([os.path.join(self.repo, "scripts", name), *args], env=self.env,
                              cwd=self.top, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=30)

    def assertNothingDone(self, before):
        calls = open(self.calls).read() if os.path.exists(self.calls) else ""
        self.assertEqual(calls, "", "tools started")
        self.assertEqual(files_below(self.top), before, "files made")

    def test_help_prints_the_usage_and_does_nothing_else(self):
        for name, _ in SCRIPTS:
            for flag in ("--help", "-h"):
                with self.subTest(script=name, flag=flag):
                    before = files_below(self.top)
                    run = self.run_script(name, flag)
                    self.assertEqual(run.returncode, 0, run)
                    self.assertIn(f"scripts/{name}".encode(), run.stdout)
                    self.assertEqual(run.stderr, b"")
                    self.assertNothingDone(before)

    def test_an_argument_not_taken_is_refused_with_the_usage(self):
        for name, argument in SCRIPTS:
            with self.subTest(script=name):
                before = files_below(self.top)
                run = self.run_script(name, argument)
                self.assertNotEqual(run.returncode, 0, run)
                self.assertIn(f"scripts/{name}".encode(), run.stderr)
                self.assertNothingDone(before)


if __name__ == "__main__":
    unittest.main()
