"""The scripts of scripts/ answer --help and -h with their usage and do nothing else, and refuse
an argument they do not take with their usage on standard error."""

import os
import shutil
import subprocess
import tempfile
import time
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
    ("include-graph", "--no-such-option"),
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


class GuideCommands(unittest.TestCase):
    """scripts/test-docs on a small tree of its own: what it runs, compares and checks."""

    README = "# Top\n\n## Part one\n\n[the guide](docs/g.md)\n"

    def check(self, guide, *args, readme=README):
        top = tempfile.mkdtemp(prefix="drv-docs-test-")
        self.addCleanup(shutil.rmtree, top, True)
        for sub in ("scripts", "tests", "docs"):
            os.makedirs(os.path.join(top, sub))
        shutil.copy(os.path.join(source_dir(), "scripts", "test-docs"), os.path.join(top, "scripts"))
        shutil.copy(os.path.join(source_dir(), "tests", "netns_run.sh"), os.path.join(top, "tests"))
        with open(os.path.join(top, "README.md"), "w") as f:
            f.write(readme)
        with open(os.path.join(top, "docs", "g.md"), "w") as f:
            f.write(guide)
        return subprocess.run([os.path.join(top, "scripts", "test-docs"), *args],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=60)

    def test_a_guide_passes_only_while_its_commands_and_links_hold(self):
        ok_link = "[top](../README.md#part-one)\n"
        cases = [
            # (what, the guide, passes)
            ("an sh block that ends with 0", "```sh\ntrue\n```\n", True),
            ("an sh block that fails halfway", "```sh\nfalse\ntrue\n```\n", False),
            ("an sh block with a failing pipe", "```sh\nfalse | cat\n```\n", False),
            ("console output as shown", "```console\n$ echo a; echo b >&2\na\nb\n```\n", True),
            ("console output that differs", "```console\n$ echo a\nb\n```\n", False),
            ("console output missing a line", "```console\n$ echo a\na\nb\n```\n", False),
            ("a console status shown", "```console\n$ false; echo $?\n1\n```\n", True),
            ("any lines, and a line's start",
             "```console\n$ printf 'x\\ny\\nz 12\\n'\n...\nz ...\n```\n", True),
            ("a file left for the next block",
             "```sh\necho kept >f\n```\n\n```console\n$ cat f\nkept\n```\n", True),
            ("a block not run", "```text\nfalse\n```\n\n```\nfalse\n```\n", True),
            ("a long block, not asked for", "```sh long\nfalse\n```\n", True),
            ("a link to a section", ok_link, True),
            ("a link to no section", "[top](../README.md#part-two)\n", False),
            ("a link to no file", "[gone](nowhere.md)\n", False),
            ("a link inside a block is text", "```text\n[gone](nowhere.md)\n```\n", True),
        ]
        for what, guide, passes in cases:
            with self.subTest(what):
                run = self.check(guide)
                self.assertEqual(run.returncode, 0 if passes else 1, run.stdout + run.stderr)
                if not passes:
                    self.assertIn("FAILED  ", run.stdout)

    def test_long_blocks_run_when_asked_and_every_guide_is_linked_from_the_readme(self):
        run = self.check("```sh long\nfalse\n```\n", "--long")
        self.assertEqual(run.returncode, 1, run.stdout)
        run = self.check("text\n", readme="# Top\n")
        self.assertEqual(run.returncode, 1, run.stdout)
        self.assertIn("README.md: does not link docs/g.md", run.stdout)

    def test_what_a_guide_started_is_ended_after_it(self):
        top = tempfile.mkdtemp(prefix="drv-docs-pid-")
        self.addCleanup(shutil.rmtree, top, True)
        pidfile = os.path.join(top, "pid")
        run = self.check(f"```sh\nsleep 300 >/dev/null 2>&1 & echo $! >{pidfile}\n```\n")
        self.assertEqual(run.returncode, 0, run.stdout)
        with open(pidfile) as f:
            pid = int(f.read())

        def running():
            try:
                with open(f"/proc/{pid}/stat") as f:
                    return not f.read().rsplit(") ", 1)[1].startswith("Z")
            except FileNotFoundError:
                return False

        deadline = time.monotonic() + 10
        while running() and time.monotonic() < deadline:
            time.sleep(0.05)
        alive = running()
        if alive:
            os.kill(pid, 9)
        self.assertFalse(alive, "the guide's sleep outlived it")


if __name__ == "__main__":
    unittest.main()
