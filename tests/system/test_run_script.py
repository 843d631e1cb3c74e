"""scripts/run as a new user would run it: unprivileged, with the programs already built."""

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


class RunScript(unittest.TestCase):
    def setUp(self):
        if h.emulator():
            self.skipTest("scripts/run starts the programs of the native build only")
        source = os.environ.get("DRV_SOURCE_DIR") or os.path.join(os.path.dirname(__file__),
                                                                  "..", "..")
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
        self.prefix = []
        if h.real_root():
            if not shutil.which("setpriv"):
                self.skipTest("setpriv is missing: cannot drop to an unprivileged user")
            for folder, dirs, files in os.walk(self.top):
                for name in [folder] + [os.path.join(folder, f) for f in dirs + files]:
                    os.chown(name, NOBODY, NOBODY)
            os.chmod(self.top, 0o755)
            self.prefix = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}",
                           "--clear-groups", "--inh-caps=-all", "--"]
        python = shutil.which("python3", path="/usr/bin:/bin") or "python3"
        self.argv = self.prefix + [python, os.path.join(self.repo, "scripts", "run")]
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


if __name__ == "__main__":
    unittest.main()
