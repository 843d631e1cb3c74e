"""The service manager's readiness and watchdog notifications, end to end: the real pdDrovane
(and the variant whose module never returns from START) is started as a service manager starts
it, with NOTIFY_SOCKET naming an AF_UNIX datagram socket that the case binds and WATCHDOG_USEC
set. Each case runs alone in a private network namespace (tests/netns_run.sh), which also keeps
its abstract socket names private.

The platform manager's port and the notification socket both stamp each datagram with its
arrival time in the kernel (SO_TIMESTAMPNS), so the order of a status and a notification is
read from the two sockets without guessing at timing.
"""

import os
import re
import signal
import socket
import struct
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "system"))
import drovane_harness as h  # noqa: E402

SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
READY = b"READY=1"
PING = b"WATCHDOG=1"
# WatchdogSec=15s of the unit, as the service manager passes it.
WATCHDOG_USEC = "15000000"
HANG_LINE = b"hanging module: START blocks forever"
EXIT_BIND_FAILED = 2
EXIT_NOT_UP = 3
NO_NOTIFY_SOCKET = b"Start-up failed: no socket for NOTIFY_SOCKET - errno = 24\n"
START_FAILURES = [NO_NOTIFY_SOCKET, b"Start-up failed: no send socket - errno = 24\n",
                  b"Bind failed"]
TOO_SHORT = re.compile(rb"Watchdog interval 4\.000 s \(WATCHDOG_USEC\) is shorter than the "
                       rb"domain can serve: it needs more than 10 s, as one unit of work may hold "
                       rb"up a ping for 5 s; pinging every 2\.000 s\n")
NS = 1_000_000_000


class Stamped:
    """A bound datagram socket whose datagrams are kept with their kernel arrival time (ns)."""

    def __init__(self, test, family, address):
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        test.addCleanup(self.sock.close)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.bind(address)
        self.sock.setblocking(False)
        self.items = []  # (arrival ns, bytes)

    def take(self):
        while True:
            try:
                data, ancillary, _, _ = self.sock.recvmsg(65536, socket.CMSG_SPACE(16))
            except BlockingIOError:
                return
            stamp = None
            for level, kind, value in ancillary:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                    seconds, nanoseconds = struct.unpack("qq", value[:16])
                    stamp = seconds * 1_000_000_000 + nanoseconds
            if stamp is None:
                raise AssertionError("a datagram without its arrival time")
            self.items.append((stamp, data))

    def data(self):
        return [d for _, d in self.items]


class Supervised(h.DomainTest):
    """A domain started under a service manager played by this case."""

    def start(self, exe=None, abstract=False, env=None, prefix=()):
        if abstract:
            name = f"@drv-notify-{os.getpid()}"
            address = "\0" + name[1:]
        else:
            folder = tempfile.mkdtemp(prefix="drv-notify-")
            name = address = os.path.join(folder, "notify")
            # Cleanups run last first: the socket's file, then its folder.
            self.addCleanup(os.rmdir, folder)
            self.addCleanup(lambda: os.path.exists(name) and os.remove(name))
        self.notify = Stamped(self, socket.AF_UNIX, address)
        # The platform manager's port, stamped; the harness binds none of its own.
        self.pm = Stamped(self, socket.AF_INET, (h.LOCALHOST, h.PM_PORT))
        d = self.domain(pinfo=True, pm=False)
        if exe:
            d.exe = exe
        variables = {"NOTIFY_SOCKET": name, "WATCHDOG_USEC": WATCHDOG_USEC}
        variables.update(env or {})
        d.start(env=variables, prefix=prefix)
        return d

    def free_ports(self, d):
        """Stops `d` and closes the sockets its start bound, for the next start of the case."""
        d.stop()
        for sock in (d.mon, self.pm.sock, self.notify.sock):
            sock.close()

    def wait_for(self, d, condition, timeout, what):
        def met():
            self.notify.take()
            self.pm.take()
            return condition()
        return d.wait(met, timeout, what)

    def pings(self):
        return [s for s, data in self.notify.items if data == PING]

    def statuses(self):
        return [(s, data) for s, data in self.pm.items if h.is_status(data)]


class Readiness(Supervised):

    def test_ready_comes_after_the_second_up_status_on_a_path_and_an_abstract_address(self):
        for abstract in (False, True):
            with self.subTest(abstract=abstract):
                d = self.start(abstract=abstract)
                try:
                    self.wait_for(d, lambda: len(self.pings()) >= 1, 20, "READY=1 and a ping")
                    ready = [s for s, data in self.notify.items if data == READY]
                    self.assertEqual(self.notify.data()[:2], [READY, PING])
                    self.assertEqual(len(ready), 1)
                    # Before READY=1: down, up and the first heartbeat's up, nothing else.
                    before = [data for s, data in self.statuses() if s < ready[0]]
                    self.assertEqual([b.hex() for b in before],
                                     [h.expected_status_datagram(0, 0).hex(),
                                      h.expected_status_datagram(1, 1).hex(),
                                      h.expected_status_datagram(2, 1).hex()])
                    self.assertTrue(d.alive())
                finally:
                    self.free_ports(d)

    def test_without_notify_socket_no_socket_is_opened_and_nothing_is_sent(self):
        listener = Stamped(self, socket.AF_UNIX, "\0drv-notify-unannounced")
        d = self.domain(pinfo=True, pm=False)
        # A watchdog variable alone turns nothing on.
        d.start(env={"WATCHDOG_USEC": WATCHDOG_USEC})
        first = d.wait_out(h.container_line(b"alive - sent PD status\n"), 20)
        d.wait_out(h.container_line(b"alive - sent PD status\n"), 15, first.end())
        unix_inodes = set()
        with open("/proc/net/unix") as f:
            next(f)
            for line in f:
                unix_inodes.add(line.split()[6])
        held = []
        for fd in os.listdir(f"/proc/{d.proc.pid}/fd"):
            try:
                target = os.readlink(f"/proc/{d.proc.pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:[") and target[8:-1] in unix_inodes:
                held.append(fd)
        self.assertEqual(held, [], "AF_UNIX sockets held without NOTIFY_SOCKET")
        listener.take()
        self.assertEqual(listener.items, [])
        self.assertNotIn(b"NOTIFY_SOCKET", d.out)

    def test_open_file_limit_ends_the_start_or_leaves_room_for_the_notification_socket(self):
        # From too few for the sockets of the protocol to enough for every descriptor.
        seen, ran = set(), 0
        for n in range(4, 13):
            with self.subTest(nofile=n):
                d = self.start(prefix=["prlimit", f"--nofile={n}", "--"])
                try:
                    self.wait_for(d, lambda: not d.alive() or READY in self.notify.data(), 20,
                                  "an end or READY=1")
                    if d.alive():
                        ran += 1
                        continue
                    status = d.proc.wait(timeout=10)
                    while not d.eof:
                        d.pump(0.2)
                    text = bytes(d.out).decode(errors="replace")
                    self.assertIn(status, (EXIT_BIND_FAILED, EXIT_NOT_UP), text)
                    found = [f for f in START_FAILURES if f in d.out]
                    self.assertTrue(found, text)
                    seen.update(found)
                    self.assertNotIn(READY, self.notify.data())
                finally:
                    self.free_ports(d)
        self.assertIn(NO_NOTIFY_SOCKET, seen, "no limit left the notification socket out")
        self.assertGreater(ran, 0, "no limit was enough to run")


class Watchdog(Supervised):

    def test_pings_keep_coming_while_every_thread_makes_progress(self):
        d = self.start()
        self.wait_for(d, lambda: READY in self.notify.data(), 20, "READY=1")
        # ELI_RX works meanwhile: each status request is one unit of work, answered.
        for _ in range(3):
            answered = len(self.statuses())
            d.send(h.single(h.eli(h.PLATFORM_STATUS_REQUEST, pd=0)))
            self.wait_for(d, lambda: len(self.statuses()) > answered, 10, "an answer")
        self.wait_for(d, lambda: len(self.pings()) >= 3, 25, "three watchdog pings")
        self.assertEqual(self.notify.data(), [READY] + [PING] * (len(self.notify.items) - 1))
        # One ping per pass of the heartbeat loop: each after a status of its own.
        beats = [s for s, data in self.statuses()][2:]
        for earlier, later in zip(self.pings(), self.pings()[1:]):
            self.assertTrue(any(earlier < b < later for b in beats),
                            "two pings without a heartbeat between them")

    def test_empty_datagrams_flooded_or_spaced_never_stop_the_pings(self):
        d = self.start()
        self.wait_for(d, lambda: READY in self.notify.data(), 20, "READY=1")
        # A flood, then one every 4 s: each is a failed receive with its line, and traffic,
        # never a receive stuck failing (which would stop the pings once it lasts over 5 s).
        start = time.time_ns()
        for _ in range(1000):
            d.send(b"")
        for _ in range(6):
            time.sleep(4)  # the spacing of the load, not a wait for the domain
            d.send(b"")
        self.wait_for(d, lambda: d.out.count(b"failed to receive message") >= 1006, 10,
                      "every empty datagram's line")
        pings = [p for p in self.pings() if p > start]
        gaps = [(b - a) / NS for a, b in zip([start] + pings, pings)]
        print(f"{len(pings)} pings in {(time.time_ns() - start) / NS:.1f} s of empty datagrams, "
              f"at most {max(gaps):.1f} s apart", flush=True)
        self.assertGreaterEqual(len(pings), 4, self.notify.data())
        self.assertLess(max(gaps), 6.0, "a heartbeat pass without its ping")
        self.assertTrue(d.alive())

    def test_pings_stop_while_the_module_is_stuck_in_an_entry_point(self):
        exe = os.environ.get("DRV_HANG_PDDROVANE")
        if not exe or not os.path.exists(exe):
            self.skipTest("DRV_HANG_PDDROVANE not built")
        d = self.start(exe=exe)
        self.wait_for(d, lambda: READY in self.notify.data(), 20, "READY=1")
        d.wait_out(HANG_LINE, 10)
        # Statuses 0 to 2 are start-up's and the first pass's; 4 is the third pass's, 5 the
        # fourth's. START has been running for more than five seconds at the third pass.
        self.wait_for(d, lambda: len(self.statuses()) >= 6, 30, "four heartbeat passes")
        third_pass = self.statuses()[4][0]
        late = [s for s in self.pings() if s > third_pass]
        self.assertEqual(late, [], f"pings after the module was stuck: {self.notify.data()}")
        self.assertLessEqual(len(self.pings()), 2, self.notify.data())
        # The rest of the domain is not stuck: it still answers.
        answered = len(self.statuses())
        d.send(h.single(h.eli(h.PLATFORM_STATUS_REQUEST, pd=0)))
        self.wait_for(d, lambda: len(self.statuses()) > answered, 10, "an answer")
        self.assertTrue(d.alive())

    def test_a_pass_held_up_by_a_freeze_still_pings_in_time(self):
        d = self.start()
        self.wait_for(d, lambda: len(self.pings()) >= 2, 20, "READY=1 and two pings")
        # Stopped just after a ping for longer than two heartbeat periods, and continued: the
        # pass that comes late is the next ping, well within the interval of the last one.
        os.kill(d.proc.pid, signal.SIGSTOP)
        try:
            time.sleep(11.5)
        finally:
            # Read before the process can run again: every ping stamped later came after.
            thawed = time.time_ns()
            os.kill(d.proc.pid, signal.SIGCONT)
        self.wait_for(d, lambda: any(p > thawed for p in self.pings()), 10, "a ping after the thaw")
        last = max(p for p in self.pings() if p < thawed)
        first_after = min(p for p in self.pings() if p > thawed)
        gap = (first_after - last) / NS
        print(f"pings {gap:.3f} s apart across a stop of 11.5 s", flush=True)
        self.assertLess(gap, int(WATCHDOG_USEC) / 1e6,
                        "the service manager would have ended the domain")
        self.assertTrue(d.alive())

    def test_an_interval_shorter_than_the_heartbeat_serves_is_named_and_pinged_within(self):
        d = self.start(env={"WATCHDOG_USEC": "4000000"})
        self.wait_for(d, lambda: READY in self.notify.data(), 20, "READY=1")
        # Standard output comes through its writer, which READY=1 does not wait for.
        d.wait_out(TOO_SHORT, 10)
        # Four passes after start-up's statuses: three whole heartbeat periods to look at.
        self.wait_for(d, lambda: len(self.statuses()) >= 7, 30, "four heartbeat passes")
        self.assertEqual(len(TOO_SHORT.findall(d.out)), 1, bytes(d.out[-2000:]))
        beats = [s for s, data in self.statuses()][3:7]
        pings = [p for p in self.pings() if beats[0] < p < beats[-1]]
        gaps = [(b - a) / NS for a, b in zip(pings, pings[1:])]
        print(f"pings apart (s): {[round(g, 3) for g in gaps]}", flush=True)
        self.assertLess(max(gaps), 4.0, "the service manager would have ended the domain")
        # The heartbeat keeps its period and its lines: a pass's own ping and one after each
        # two-second slice of its pause but the last.
        for earlier, later in zip(beats, beats[1:]):
            self.assertEqual(len([p for p in pings if earlier < p < later]), 3)
        self.assertTrue(d.alive())


if __name__ == "__main__":
    unittest.main()
