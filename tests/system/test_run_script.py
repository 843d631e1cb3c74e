"""scripts/run as a new user would run it: unprivileged, with the programs already built, and
from a fresh copy of the tree that it builds itself."""

import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import drovane_harness as h

NOBODY = 65534
PYTHON = shutil.which("python3", path="/usr/bin:/bin") or "python3"


def unprivileged(test, top):
    """The command prefix that runs a program as an unprivileged user, to whom everything below
    `top` is then given; none when this is no real root already."""
    if not h.real_root():
        return []
    if not shutil.which("setpriv"):
        test.skipTest("setpriv is missing: cannot drop to an unprivileged user")
    for folder, dirs, files in os.walk(top):
        for name in [folder] + [os.path.join(folder, f) for f in dirs + files]:
            os.chown(name, NOBODY, NOBODY)
    os.chmod(top, 0o755)
    return [shutil.which("setpriv"), f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
            "--inh-caps=-all", "--"]


def source_dir():
    return os.environ.get("DRV_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")


RUNNING = b"$3_Drovane/Drovane_main_Instance:RUNNING"
UP = re.compile(rb"\[pm\] +recv PLATFORM_STATUS from PD 1 status 1 \(up\)")


def read_while_running(proc, done, timeout):
    """What `proc` writes on standard output and error until `done(stdout)`, it ends, or
    `timeout` seconds pass."""
    out, err = b"", b""
    deadline = time.monotonic() + timeout
    pipes = {proc.stdout.fileno(): "out", proc.stderr.fileno(): "err"}
    while pipes and not done(out) and time.monotonic() < deadline:
        ready, _, _ = select.select(list(pipes), [], [], min(0.5, deadline - time.monotonic()))
        for fd in ready:
            chunk = os.read(fd, 65536)
            if not chunk:
                del pipes[fd]
            elif pipes[fd] == "out":
                out += chunk
            else:
                err += chunk
    return out, err


def children_gone(test, output):
    """The programs that scripts/run started, as its output names them, have all ended."""
    pids = [int(p) for p in re.findall(rb"\[run\] +started \S+ \(pid (\d+)\)", output)]
    test.assertEqual(len(pids), 3, output)
    for pid in pids:
        test.assertFalse(os.path.exists(f"/proc/{pid}"), f"pid {pid} still there")


class RunScript(unittest.TestCase):
    def setUp(self):
        if h.emulator():
            self.skipTest("scripts/run starts the programs of the native build only")
        source = source_dir()
        programs = {
            "pdDrovane": h.pd_program(),
            "Brelwick/Brelwick": h.brelwick_program(),
            "tools/drovane-pm": h.program("DRV_PM", "tools", "drovane-pm"),
            "tools/drovane-monitor": h.program("DRV_MONITOR", "tools", "drovane-monitor"),
        }
        # A copy of what the script needs, owned by the user it runs as.
        self.top = tempfile.mkdtemp(prefix="drv-run-")
        self.addCleanup(shutil.rmtree, self.top, True)
        self.repo = os.path.join(self.top, "repo")
        os.makedirs(os.path.join(self.repo, "scripts"))
        os.makedirs(os.path.join(self.repo, "Brelwick"))
        shutil.copy(os.path.join(source, "scripts", "run"), os.path.join(self.repo, "scripts"))
        self.build = os.path.join(self.top, "build")
        for rel, path in programs.items():
            os.makedirs(os.path.dirname(os.path.join(self.build, rel)), exist_ok=True)
            shutil.copy(path, os.path.join(self.build, rel))
        self.prefix = unprivileged(self, self.top)
        self.argv = self.prefix + [PYTHON, os.path.join(self.repo, "scripts", "run")]
        self.env = {"PATH": "/usr/bin:/bin", "DRV_BUILD_DIR": self.build, "HOME": self.top,
                    "LANG": "C.UTF-8"}

    def start(self):
        proc = subprocess.Popen(self.argv, env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                start_new_session=True)

        def kill():
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(timeout=10)
            proc.stdout.close()
        self.addCleanup(kill)
        os.set_blocking(proc.stdout.fileno(), False)
        return proc

    def read_until(self, proc, done, timeout, out):
        deadline = time.monotonic() + timeout
        while not done(out[0]):
            left = deadline - time.monotonic()
            if left <= 0:
                self.fail(f"not seen within {timeout} s; output:\n{out[0].decode(errors='replace')}")
            select.select([proc.stdout], [], [], min(left, 0.5))
            try:
                chunk = os.read(proc.stdout.fileno(), 65536)
            except BlockingIOError:
                continue
            if not chunk and proc.poll() is not None and not done(out[0]):
                self.fail(f"scripts/run ended ({proc.returncode}):\n{out[0].decode(errors='replace')}")
            out[0] += chunk

    def test_shows_the_domain_and_stops_cleanly_on_sigint(self):
        proc = self.start()
        out = [b""]
        wanted = [b"[pdDrovane] Drovane_main__START__received: reading PINFO from 'Drovane.dat', "
                  b"ver = 1.200",
                  b"[pdDrovane] Reading the ASCII content...",
                  b"$3_Drovane/Drovane_main_Instance:RUNNING",
                  b"PD 0 is now up",
                  b"alive - sent PD status"]
        self.read_until(proc, lambda o: all(w in o for w in wanted) and re.search(
            rb"\[pm\] +recv PLATFORM_STATUS from PD 1 status 1 \(up\)", o), 20, out)
        pids = [int(p) for p in re.findall(rb"\[run\] +started \S+ \(pid (\d+)\)", out[0])]
        self.assertEqual(len(pids), 3, out[0])
        group = os.getpgid(pids[0])
        proc.send_signal(signal.SIGINT)
        self.read_until(proc, lambda o: proc.poll() is not None and b"[run]" in o and
                        o.rstrip().endswith(b"stopped"), 20, out)
        self.assertEqual(proc.wait(timeout=10), 0, out[0])
        # What the programs write as they stop is shown before their ends are told.
        after_stop = out[0].split(b"[run]       stopping\n", 1)[1]
        self.assertRegex(after_stop, rb"\[pm\] +drovane-pm: stopped\n(.*\n)*\[run\] +pm ended")
        for pid in pids:
            self.assertFalse(os.path.exists(f"/proc/{pid}"), f"pid {pid} still there")
        in_group = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    if os.getpgid(int(entry)) == group:
                        in_group.append(entry)
                except ProcessLookupError:
                    pass
        self.assertEqual(in_group, [], "processes left in the children's group")
        self.assertTrue(os.path.isfile(os.path.join(self.repo, "run", h.PINFO_RELATIVE)))

    def test_piped_commands_reach_the_platform_manager_and_its_status_ends_the_run(self):
        cases = [
            # (standard input, exit status, a line that shows)
            (b"request\nwait answer 20\nquit\n", 0,
             rb"\[pm\] +recv PLATFORM_STATUS from PD 1 status 1 \(up\)"),
            (b"wait status=7 1\nquit\n", 1, None),
        ]
        for stdin, status, line in cases:
            with self.subTest(stdin=stdin):
                run = subprocess.run(self.argv, env=self.env, input=stdin, capture_output=True,
                                     timeout=60, start_new_session=True)
                self.assertEqual(run.returncode, status, run)
                self.assertIn(b"[run]       pm ended by itself", run.stdout)
                self.assertTrue(run.stdout.rstrip().endswith(b"stopped"), run.stdout)
                children_gone(self, run.stdout)
                if line:
                    self.assertRegex(run.stdout, line)
                    self.assertIn(b"[pm]        sent PLATFORM_STATUS_REQUEST", run.stdout)
                else:
                    self.assertIn(b"no PLATFORM_STATUS with status 7", run.stdout)

    def test_taken_port_is_named(self):
        for port, address in [(h.PD_PORT, "0.0.0.0"), (h.PM_PORT, h.LOCALHOST),
                              (h.MONITOR_PORT, h.LOCALHOST)]:
            with self.subTest(port=port):
                taken = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                taken.bind((address, port))
                try:
                    run = subprocess.run(self.argv, env=self.env, stdin=subprocess.DEVNULL,
                                         capture_output=True, timeout=30)
                finally:
                    taken.close()
                self.assertNotEqual(run.returncode, 0)
                self.assertIn(f"UDP port {port}".encode(), run.stderr)
                self.assertNotIn(b"started", run.stdout)

    def test_help(self):
        run = subprocess.run(self.argv + ["--help"], env=self.env, capture_output=True,
                             timeout=30)
        self.assertEqual(run.returncode, 0)
        self.assertIn(b"DRV_BUILD_DIR", run.stdout)
        self.assertIn(b"Ctrl-C", run.stdout)


class RunScriptBuilds(unittest.TestCase):
    """scripts/run in a fresh copy of the tree, which it configures and builds itself."""

    def setUp(self):
        if h.emulator():
            self.skipTest("scripts/run builds for this machine only")
        self.top = tempfile.mkdtemp(prefix="drv-run-build-")
        self.addCleanup(shutil.rmtree, self.top, True)
        self.repo = os.path.join(self.top, "repo")
        top_level = {"build", "run", ".git"}
        source = os.path.abspath(source_dir())
        shutil.copytree(source, self.repo, symlinks=True, ignore=lambda folder, names: [
            n for n in names if os.path.abspath(folder) == source and
            (n in top_level or n.startswith("build"))])
        self.prefix = unprivileged(self, self.top)
        self.env = {"PATH": "/usr/bin:/bin", "HOME": self.top, "LANG": "C.UTF-8",
                    "CMAKE_BUILD_PARALLEL_LEVEL": "4"}
        self.folder = os.path.join(self.repo, "build", "run")

    def run_script(self, env=None, stdin=None, timeout=150, wrapper=()):
        """Runs scripts/run (after the command `wrapper`) to its end. Without `stdin`, it is
        told to quit once the domain has been seen up and its module running."""
        argv = self.prefix + list(wrapper) + [PYTHON, os.path.join(self.repo, "scripts", "run")]
        env = dict(self.env, **(env or {}))
        if stdin is not None:
            return subprocess.run(argv, env=env, input=stdin, cwd=self.top, capture_output=True,
                                  timeout=timeout, start_new_session=True)
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, cwd=self.top, start_new_session=True)
        def done(o):
            return RUNNING in o and UP.search(o)
        try:
            out, err = read_while_running(proc, done, timeout)
            if done(out):
                try:
                    proc.stdin.write(b"quit\n")
                    proc.stdin.close()
                except BrokenPipeError:
                    pass
            else:
                # Ended by itself (or not within the time: then killed, and told below).
                proc.stdin.close()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, signal.SIGKILL)
            rest, rest_err = read_while_running(proc, lambda o: False, 30)
            proc.wait(timeout=10)
            return subprocess.CompletedProcess(argv, proc.returncode, out + rest, err + rest_err)
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(timeout=10)

    def assertRanTheDomain(self, run):
        self.assertEqual(run.returncode, 0, run)
        self.assertRegex(run.stdout, UP)
        self.assertIn(RUNNING, run.stdout)
        children_gone(self, run.stdout)
        with open(os.path.join(self.folder, "CMakeCache.txt")) as f:
            cache = f.read()
        # Built without the tests, so without their framework.
        self.assertIn("DRV_BUILD_TESTS:BOOL=OFF", cache)
        self.assertNotIn("GTest_DIR", cache)

    def test_from_a_tree_without_build_folder(self):
        run = self.run_script()
        self.assertIn(b"configuring build/run", run.stdout)
        self.assertRanTheDomain(run)
        self.assertFalse(os.path.exists(os.path.join(self.folder, "tests")))

    def test_after_a_failed_configure(self):
        # A configure that fails (here: a compiler that is not there) names the failure and
        # leaves nothing that the next run trips over.
        run = self.run_script(env={"CXX": "/nonexistent/c++"})
        self.assertEqual(run.returncode, 1, run)
        self.assertIn(b"configuring build/run failed", run.stderr)
        self.assertNotIn(b"started", run.stdout)
        # A configure that failed outside the script leaves a cache that would fail again.
        failed = subprocess.run(self.prefix + ["cmake", "-S", self.repo, "-B", self.folder, "-G",
                                               "Ninja"],
                                env=dict(self.env, CXX="/nonexistent/c++"), capture_output=True,
                                timeout=120)
        self.assertNotEqual(failed.returncode, 0, failed)
        self.assertTrue(os.path.isfile(os.path.join(self.folder, "CMakeCache.txt")))
        self.assertFalse(os.path.isfile(os.path.join(self.folder, "build.ninja")))
        run = self.run_script()
        self.assertIn(b"holds a configure that did not finish: starting afresh", run.stdout)
        self.assertRanTheDomain(run)

    def test_missing_build_tools_are_named(self):
        # A PATH with python3 and nothing to build with. Root of a user namespace (a normal
        # user's test run is one) has user ID 0 and can install nothing either.
        bin_dir = os.path.join(self.top, "bin")
        os.makedirs(bin_dir)
        os.symlink(PYTHON, os.path.join(bin_dir, "python3"))
        unshare = shutil.which("unshare", path="/usr/bin:/bin")
        for who, prefix in [("an unprivileged user", []),
                            ("root of a user namespace", [unshare, "--map-root-user", "--"])]:
            with self.subTest(who=who):
                if prefix and (not unshare or subprocess.run(
                        self.prefix + prefix + ["true"], capture_output=True).returncode != 0):
                    self.skipTest("no user namespace (unshare --map-root-user)")
                run = self.run_script(env={"PATH": bin_dir}, timeout=60, wrapper=prefix)
                self.assertEqual(run.returncode, 1, run)
                self.assertIn(b"building needs cmake, ninja, g++", run.stderr)
                self.assertIn(b"apt-get install -y cmake ninja-build g++", run.stderr)
                self.assertNotIn(b"installing", run.stdout)
                self.assertFalse(os.path.exists(self.folder))


if __name__ == "__main__":
    unittest.main()
