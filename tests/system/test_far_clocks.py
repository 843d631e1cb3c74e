"""The domain's timing with the monotonic and boot clocks far from zero.

Each case runs the real program in a time namespace of its own (unshare --time, which needs
root or the root of a user namespace, as the network namespace of a normal user's run is) whose monotonic and boot clocks start just before or well past a wrap of 32-bit
arithmetic: 2^31 ms (24.9 days of uptime), 2^32 ms (49.7 days) and 2^31 s (68 years). "Just
before" starts LEAD seconds ahead of the wrap, so the run crosses it. In one run the case
measures the heartbeat's period, the watchdog pings to a fake service manager, the platform
manager's time-out, the answer's round trip, the once-a-second rate limit of the send-failure
reports and the clock in the log stamps, and holds each to the bounds it keeps near zero (the
case "near_zero", no namespace). The timer events are checked by the timer unit's own cases,
run in the same namespace. The armhf build runs the same cases under qemu-user, which reads the
kernel's clocks and so the namespace's.
"""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import drovane_harness as h

LEAD = 3
MS31, MS32, S31 = 2 ** 31 / 1000, 2 ** 32 / 1000, 2 ** 31
# Monotonic (and boot) uptime in seconds at the program's start; None: no namespace.
STARTS = {
    "near_zero": None,
    "before_2e31_ms": MS31 - LEAD,
    "past_2e31_ms": MS31 + 3600,
    "before_2e32_ms": MS32 - LEAD,
    "past_2e32_ms": MS32 + 3600,
    "before_2e31_s": S31 - LEAD,
    "past_2e31_s": S31 + 3600,
}

HEARTBEAT = h.container_line(b"alive - sent PD status\n")
STAMP = re.compile(rb"\$4_pdDrovane~Level1/(\d+) (\d+):alive - sent PD status\n")
PING = b"WATCHDOG=1"
# A ping at every heartbeat pass: the interval's half is longer than the pause.
WATCHDOG_USEC = "15000000"
UNREACHABLE = re.compile(rb"pdDrovane: 127\.0\.0\.1:60421 unreachable: [^\n]*\n")
# Long enough to cross a wrap that comes LEAD seconds after the start.
FLOOD_SECONDS = 5.0


def own_offsets():
    """This process's own monotonic and boot offsets in seconds (0 outside a time namespace)."""
    offsets = {"monotonic": 0.0, "boottime": 0.0}
    try:
        with open("/proc/self/timens_offsets") as f:
            for line in f:
                name, sec, nsec = line.split()
                offsets[name] = int(sec) + int(nsec) / 1e9
    except OSError:
        pass
    return offsets


def namespace_prefix(start):
    """The command that runs a program with its monotonic and boot clocks at `start` s now."""
    if start is None:
        return []
    if shutil.which("unshare") is None:
        raise unittest.SkipTest("unshare is missing (package util-linux)")
    own = own_offsets()
    # Offsets count from the host's clocks; this process may itself see shifted ones.
    monotonic = start - (time.clock_gettime(time.CLOCK_MONOTONIC) - own["monotonic"])
    boottime = start - (time.clock_gettime(time.CLOCK_BOOTTIME) - own["boottime"])
    prefix = ["unshare", "--time", "--monotonic", str(int(monotonic)),
              "--boottime", str(int(boottime))]
    probe = subprocess.run(prefix + ["true"], capture_output=True, timeout=10)
    if probe.returncode != 0:
        raise unittest.SkipTest("no time namespace with clock offsets here (unshare --time needs "
                                "root, or a user namespace of its own): "
                                f"{probe.stderr.decode().strip()}")
    return prefix


class FarClocks(h.DomainTest):
    def check_domain(self, start):
        prefix = namespace_prefix(start)
        notify_dir = tempfile.mkdtemp(prefix="drv-far-clocks-")
        self.addCleanup(shutil.rmtree, notify_dir, True)
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(notify.close)
        notify_path = os.path.join(notify_dir, "notify")
        notify.bind(notify_path)
        notify.setblocking(False)
        pings = []

        # No monitoring tool: every log line's datagram comes back "port unreachable", which the
        # domain reports at most once a second.
        d = self.domain(monitor=False)
        d.start(env={"NOTIFY_SOCKET": notify_path, "WATCHDOG_USEC": WATCHDOG_USEC},
                prefix=prefix)

        def take_notifications():
            while True:
                try:
                    data = notify.recv(4096)
                except BlockingIOError:
                    return
                if data == PING:
                    pings.append(time.monotonic())

        def wait(condition, timeout, what):
            return d.wait(lambda: (take_notifications(), condition())[1], timeout, what)

        wait(lambda: len(d.pm_rx) >= 3, 10, "start-up statuses")
        wait(lambda: d.find_out(HEARTBEAT), 10, "first heartbeat line")

        # The answer's round trip.
        before = len(d.pm_rx)
        asked = time.monotonic()
        d.send(h.single(h.eli(h.PLATFORM_STATUS_REQUEST, pd=0)))
        answer = wait(lambda: next((i for i in d.pm_rx[before:]
                                    if h.is_status(i.data, 1)), None), 5, "answer")
        round_trip = answer.when - asked

        # The platform manager is heard once, then silent: the time-out comes after more than
        # five whole seconds. Meanwhile a flood of logged datagrams makes the send failures that
        # the once-a-second limit reports.
        out_start = len(d.out)
        d.send(h.single(h.eli(h.PLATFORM_STATUS, h.status_payload(1), pd=0)))
        heard = time.monotonic()
        wait(lambda: d.find_out(h.container_line(b"PD 0 is now up\n"), out_start), 5, "PD 0 up")
        flood_start = len(d.out)
        flood_end = time.monotonic() + FLOOD_SECONDS
        while time.monotonic() < flood_end:
            d.send(h.fragment(b"\0" * 8, h.MIDDLE, plid=15, chid=255))
            d.pump(0.01)
            take_notifications()
        reports = d.count_out(UNREACHABLE, flood_start)
        timed_out = wait(lambda: d.find_out(h.container_line(b"PD Timeout for PD 0\n"),
                                            out_start), 15, "time-out of PD 0")
        waited = time.monotonic() - heard
        # Two more heartbeats for their period, their pings and their stamps.
        third = wait(lambda: len(list(STAMP.finditer(d.out, timed_out.end()))) >= 2 and
                     list(STAMP.finditer(d.out, timed_out.end())), 15, "two more heartbeats")
        now = time.time()
        take_notifications()

        statuses = [i.when for i in d.pm_rx if h.is_status(i.data)]
        beats = [b - a for a, b in zip(statuses[3:], statuses[4:])]
        beats = [g for g in beats if g > 1.0]   # the answer falls between two heartbeats
        ping_gaps = [b - a for a, b in zip(pings, pings[1:])]
        stamps = [(int(m.group(1)), int(m.group(2))) for m in third]
        print(f"start {start}: round trip {round_trip:.3f} s, time-out after {waited:.3f} s, "
              f"{reports} reports in {FLOOD_SECONDS} s, heartbeat gaps "
              f"{[round(g, 3) for g in beats]}, ping gaps {[round(g, 3) for g in ping_gaps]}, "
              f"last stamp {stamps[-1]} at {now:.3f}", flush=True)

        self.assertLess(round_trip, 1.0)
        self.assertGreaterEqual(waited, 5.0)
        # Heard at most one heartbeat pass before a check; timed out at the first check six
        # whole clock seconds on: 11 s at the latest.
        self.assertLess(waited, 12.0)
        self.assertGreaterEqual(reports, FLOOD_SECONDS - 1, "the reports stopped")
        self.assertLessEqual(reports, FLOOD_SECONDS + 1, "more than one report a second")
        self.assertTrue(beats)
        for gap in beats:
            self.assertGreaterEqual(gap, 4.8)
            self.assertLess(gap, 6.0)
        self.assertGreaterEqual(len(ping_gaps), 2, f"pings at {pings}")
        for gap in ping_gaps:
            self.assertGreaterEqual(gap, 4.5)
            self.assertLess(gap, 6.5)
        for seconds, nanoseconds in stamps:
            self.assertLess(nanoseconds, 10 ** 9)
        # The stamps are the wall clock, read a moment before the harness read the line.
        self.assertLessEqual(stamps[-1][0], now + 1)
        self.assertGreater(stamps[-1][0], now - 7)
        self.assertTrue(d.alive())

    def check_timers(self, start):
        prefix = namespace_prefix(start)
        binary = os.path.join(os.environ.get("DRV_BIN_DIR", ""), "tests", "apos",
                              "apos_timer_test")
        if not os.access(binary, os.X_OK):
            raise unittest.SkipTest(f"the timer unit test is not built ({binary})")
        run = subprocess.run(prefix + h.emulator() + [
            binary, "--gtest_filter=AposTimer.OneShotFiresOnceAfterItsDuration:"
                    "AposTimer.ReportedInOrderOfExpiry"],
            capture_output=True, timeout=60, env=dict(os.environ, DRV_IN_NETNS="1"))
        output = run.stdout.decode(errors="replace")
        self.assertEqual(run.returncode, 0, output)
        self.assertEqual(output.count("[       OK ]"), 2, output)


def _make_case(check, start):
    return lambda self: check(self, start)


for _name, _start in STARTS.items():
    setattr(FarClocks, f"test_domain_{_name}", _make_case(FarClocks.check_domain, _start))
    setattr(FarClocks, f"test_timers_{_name}", _make_case(FarClocks.check_timers, _start))


if __name__ == "__main__":
    unittest.main()
