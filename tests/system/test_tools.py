"""The peer programs drovane-monitor and drovane-pm, driven by plain sockets."""

import os
import select
import signal
import struct
import subprocess
import time
import unittest

import drovane_harness as h


class Proc:
    """A tool with its standard output read line by line, with bounded waits."""

    def __init__(self, test, argv, stdin=subprocess.DEVNULL):
        self.p = subprocess.Popen(h.emulator() + argv, stdin=stdin, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT)
        test.addCleanup(self.kill)
        self.test, self.out = test, b""
        os.set_blocking(self.p.stdout.fileno(), False)

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
        self.p.wait(timeout=10)
        self.p.stdout.close()
        if self.p.stdin:
            self.p.stdin.close()

    def read(self, timeout):
        select.select([self.p.stdout], [], [], timeout)
        try:
            self.out += os.read(self.p.stdout.fileno(), 65536)
        except BlockingIOError:
            pass

    def wait_line(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            for line in self.out.split(b"\n"):
                if text in line:
                    return line
            left = deadline - time.monotonic()
            if left <= 0:
                self.test.fail(f"no line with {text!r} within {timeout} s:\n{self.out!r}")
            self.read(min(left, 0.5))

    def command(self, text):
        self.p.stdin.write(text.encode() + b"\n")
        self.p.stdin.flush()


class PeerTools(h.DomainTest):
    def test_monitor_tells_kinds_apart_plainly_in_a_pipe(self):
        mon = Proc(self, [h.program("DRV_MONITOR", "tools", "drovane-monitor")])
        mon.wait_line(b"listening on 127.0.0.1:60421")
        cases = [
            (b"$3_Drovane/Drovane_main_Instance:READY", b"state     $3_Drovane/Drovane_main_Instance:READY"),
            (b"$4_pdDrovane~Level1/12 345:alive - sent PD status\n",
             b"container $4_pdDrovane~Level1/12 345:alive - sent PD status"),
            (b"$5_pdDrovane~WARNING/1 2:read_myPINFOFile error code 8\n",
             b"module    $5_pdDrovane~WARNING/1 2:read_myPINFOFile error code 8"),
            (b"$4_GENERIC~Level1/1 2:two\nlines\x07\n", b"container $4_GENERIC~Level1/1 2:two\\nlines\\x07"),
            (b"plain text", b"other     plain text"),
        ]
        tx = h.socket.socket(h.socket.AF_INET, h.socket.SOCK_DGRAM)
        self.addCleanup(tx.close)
        for datagram, _ in cases:
            tx.sendto(datagram, (h.LOCALHOST, h.MONITOR_PORT))
        mon.wait_line(b"plain text")
        lines = mon.out.split(b"\n")
        self.assertEqual(lines[1:1 + len(cases)], [line for _, line in cases])
        self.assertEqual(lines[1 + len(cases):], [b""])   # no doubled line ends
        self.assertNotIn(b"\x1b", mon.out)
        mon.p.send_signal(signal.SIGTERM)
        self.assertEqual(mon.p.wait(timeout=10), 0)

    def test_platform_manager_sends_and_decodes(self):
        pd = h.udp_socket(h.PD_PORT)
        self.addCleanup(pd.close)
        pm = Proc(self, [h.program("DRV_PM", "tools", "drovane-pm"), "--period", "0.2"],
                  stdin=subprocess.PIPE)
        got = []

        def wait_datagram(pred, timeout=10):
            deadline = time.monotonic() + timeout
            while True:
                for i, g in enumerate(got):
                    if pred(g):
                        return i
                left = deadline - time.monotonic()
                if left <= 0:
                    self.fail(f"no such datagram within {timeout} s: {[g.hex() for g in got]}")
                select.select([pd], [], [], min(left, 0.5))
                try:
                    while True:
                        got.append(pd.recv(70000))
                except BlockingIOError:
                    pass

        def is_id(msg_id):
            return lambda g: (h.decode(g) or {}).get("eli") and h.decode(g)["eli"]["id"] == msg_id

        wait_datagram(lambda g: True)
        self.assertEqual(got[0], h.single(h.eli(h.PLATFORM_STATUS, h.status_payload(1), pd=0),
                                          plid=0, chid=1, counter=0))
        wait_datagram(lambda g: len(got) >= 3)
        self.assertEqual([h.decode(g)["counter"] for g in got[:3]], [0, 1, 2])

        pm.command("request")
        i = wait_datagram(is_id(h.PLATFORM_STATUS_REQUEST))
        self.assertEqual(h.decode(got[i])["eli"]["size"], 0)
        pm.command("pull")
        i = wait_datagram(is_id(h.VERSIONED_DATA_PULL))
        self.assertEqual(h.decode(got[i])["eli"]["payload"], b"\xff\xff\xff\xff")
        pm.command("down")
        start = len(got)
        i = wait_datagram(lambda g: got.index(g) >= start)
        self.assertTrue(h.is_status(got[i], 0), got[i].hex())

        # Silent: nothing but what is asked for, over five periods.
        pm.command("silent")
        pm.command("request")
        i = wait_datagram(lambda g: got.index(g) >= start and is_id(2)(g))
        # Absence over time is what is checked here, so this wait is on the real clock.
        until = time.monotonic() + 1.0
        while time.monotonic() < until:
            select.select([pd], [], [], max(0.0, until - time.monotonic()))
            try:
                while True:
                    got.append(pd.recv(70000))
            except BlockingIOError:
                pass
        self.assertEqual([g.hex() for g in got[i + 1:]], [])
        pm.command("resume")
        wait_datagram(lambda g: got.index(g) > i and h.is_status(g, 0))

        # What it receives, it prints decoded.
        to_pm = h.eli(h.PLATFORM_STATUS, h.status_payload(1), pd=1)
        pd.sendto(h.single(to_pm, plid=1, chid=1, counter=7), (h.LOCALHOST, h.PM_PORT))
        line = pm.wait_line(b"recv PLATFORM_STATUS")
        self.assertIn(b"from PD 1 status 1 (up) deploymentID 0x44525631 counter 7", line)
        pd.sendto(b"\x31", (h.LOCALHOST, h.PM_PORT))
        pm.wait_line(b"recv dropped 1-byte datagram")
        pm.command("quit")
        self.assertEqual(pm.p.wait(timeout=10), 0)

    def test_help_texts(self):
        for env, rel, words in [("DRV_PM", "drovane-pm", [b"--period", b"silent", b"request"]),
                                ("DRV_MONITOR", "drovane-monitor", [b"60421", b"--plain"])]:
            with self.subTest(rel):
                run = subprocess.run(h.emulator() + [h.program(env, "tools", rel), "--help"],
                                     capture_output=True, timeout=20)
                self.assertEqual(run.returncode, 0)
                for w in words:
                    self.assertIn(w, run.stdout)


if __name__ == "__main__":
    unittest.main()
