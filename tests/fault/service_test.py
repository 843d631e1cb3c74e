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
import socket
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "system"))
import drovane_harness as h  # noqa: E402

SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
READY = b"READY=1"
PING = b"WATCHDOG=1"
# WatchdogSec=15s of the unit, as the service manager passes it.
WATCHDOG_USEC = "15000000"
HANG_LINE = b"hanging module: START blocks forever"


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

    def start(self, exe=None, abstract=False, env=None):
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
        d.start(env=variables)
        return d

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
                    # Frees the ports for the next address.
                    d.stop()
                    for sock in (d.mon, self.pm.sock, self.notify.sock):
                        sock.close()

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


if __name__ == "__main__":
    unittest.main()
