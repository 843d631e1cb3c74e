"""pdDrovane's command line: --help and --version ask about the program and start nothing; any
other argument is noted on standard error and the domain runs as it does without it."""

import os
import re
import socket
import subprocess
import tempfile
import unittest

import drovane_harness as h


def version():
    value = os.environ.get("DRV_PROJECT_VERSION")
    if not value:
        raise unittest.SkipTest("DRV_PROJECT_VERSION not set (the build's project version)")
    return value


class CommandLine(h.DomainTest):
    def test_help_and_version_print_exit_zero_and_start_nothing(self):
        exe = h.pd_program()
        # The receive port is held, so a program that started the domain would say "Bind
        # failed" and end with 2; the peers' ports are bound, so a datagram would be seen.
        held = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(held.close)
        held.bind(("0.0.0.0", h.PD_PORT))
        peers = [h.udp_socket(h.PM_PORT), h.udp_socket(h.MONITOR_PORT)]
        for s in peers:
            self.addCleanup(s.close)
        cases = [
            (["--help"], None),
            (["--version"], f"pdDrovane {version()}\n".encode()),
            (["stray", "--help"], None),
            (["--version", "--help"], f"pdDrovane {version()}\n".encode()),
        ]
        for args, exact in cases:
            with self.subTest(args=args), tempfile.TemporaryDirectory() as cwd:
                run = subprocess.run(h.emulator() + [exe] + args, cwd=cwd,
                                     stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.stderr, b"")
                if exact is None:
                    self.assertTrue(run.stdout.startswith(b"Usage: pdDrovane [--help | --version]\n"),
                                    run.stdout)
                    self.assertIn(b"--version", run.stdout)
                else:
                    self.assertEqual(run.stdout, exact)
                self.assertEqual(os.listdir(cwd), [], "nothing written")
                for s in peers:
                    with self.assertRaises(BlockingIOError, msg="nothing sent"):
                        s.recv(65536)

    def test_other_arguments_are_noted_once_and_the_domain_runs_as_without_them(self):
        for args, note in (
                (["-v"], b'pdDrovane: takes no arguments, ignoring "-v" (see --help)\n'),
                (["--config", "x.conf"],
                 b'pdDrovane: takes no arguments, ignoring "--config" and 1 more (see --help)\n'),
        ):
            with self.subTest(args=args):
                err = tempfile.TemporaryFile()
                self.addCleanup(err.close)
                d = h.Domain(self, pinfo=True).start(args=args, stderr=err)
                first = d.wait_pm(3, timeout=10, what="start-up statuses")
                self.assertEqual([i.data for i in first],
                                 [h.expected_status_datagram(0, 0),
                                  h.expected_status_datagram(1, 1),
                                  h.expected_status_datagram(2, 1)])
                d.wait_out(h.container_line(b"alive - sent PD status\n"))
                d.wait_out(b"pinfoValue.refNo = 1234 data[1] = 2.3\n")
                d.stop()
                # The next case binds the peers' ports again.
                d.pm.close()
                d.mon.close()
                err.seek(0)
                self.assertEqual(err.read(), note)
                # Standard output is the domain's log, and the note is no part of it.
                self.assertNotIn(b"argument", d.out)



class Reasons(h.DomainTest):
    def test_bind_failure_keeps_its_line_and_gives_the_reason_on_standard_error(self):
        taken = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(taken.close)
        taken.bind(("0.0.0.0", h.PD_PORT))
        err = tempfile.TemporaryFile()
        self.addCleanup(err.close)
        d = self.domain().start(stderr=err)
        d.wait(lambda: not d.alive(), 15, "exit")
        d.wait(lambda: d.eof, 5, "end of standard output")
        self.assertEqual(d.proc.returncode, 2)
        self.assertEqual(bytes(d.out), b"Bind failed\n")
        err.seek(0)
        self.assertEqual(err.read(),
                         b"pdDrovane: cannot bind UDP 0.0.0.0:60000: Address already in use\n")

    def test_send_failures_are_explained_once_a_second_per_destination_with_a_count(self):
        # Without the loopback's local routes nothing on this host can be reached. The
        # namespace is this case's own.
        for route in ("127.0.0.0/8", "127.0.0.1"):
            if subprocess.run(["ip", "route", "del", "local", route, "dev", "lo", "table", "local"],
                              capture_output=True).returncode != 0:
                self.skipTest("cannot remove the loopback's local routes here")
        err = tempfile.TemporaryFile()
        self.addCleanup(err.close)
        d = self.domain(pinfo=True, pm=False, monitor=False).start(stderr=err)
        beat = h.container_line(b"alive - sent PD status\n")
        first = d.wait_out(beat)
        # The next heartbeat comes after a five-second pause, so its failed status is reported.
        d.wait_out(beat, timeout=15, start=first.end())
        d.stop()
        err.seek(0)
        lines = err.read().decode().splitlines()
        pm = [ln for ln in lines if "127.0.0.1:60001" in ln]
        mon = [ln for ln in lines if "127.0.0.1:60421" in ln]
        self.assertEqual(len(pm) + len(mon), len(lines), lines)
        self.assertEqual(pm[0], "pdDrovane: sendto 127.0.0.1:60001 failed: Network is unreachable")
        self.assertEqual(mon[0], "pdDrovane: sendto 127.0.0.1:60421 failed: Network is unreachable")
        later = re.compile(r"pdDrovane: sendto 127\.0\.0\.1:(60001|60421) failed: Network is "
                           r"unreachable \((\d+) failures since the last report\)\Z")
        for line in pm[1:] + mon[1:]:
            self.assertRegex(line, later)
        # Every status to the platform manager failed (down, up and one per heartbeat), and the
        # last, the second heartbeat's, came more than a second after any earlier report.
        counts = [1] + [int(later.match(line).group(2)) for line in pm[1:]]
        self.assertEqual(sum(counts), 2 + 2, pm)
        # Standard output keeps its fixed line for each failed send.
        self.assertGreaterEqual(d.count_out(b"sendto failed\n"), 4)
        self.assertEqual(len(re.findall(rb"^sendto failed\n", bytes(d.out), re.M)),
                         d.count_out(b"sendto failed"))


if __name__ == "__main__":
    unittest.main()
