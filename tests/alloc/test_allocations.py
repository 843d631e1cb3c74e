"""No heap after start-up: the real pdDrovane, every heap call of its process counted by the
preloaded counting malloc (tests/doubles/counting_malloc_preload.cpp) from the end of its start-up
on, through every kind of message, both sizes of message, a flood, rejected fragments, the
platform manager going away and coming back, and a module restart.

A failing case names the counts; run it again with DRV_ALLOC_BACKTRACE=20 in the environment for
the call stack of each allocation on the program's standard error (addresses resolve with
`addr2line -f -C -e <program> <offset>`).
"""

import os
import select
import socket
import struct
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "system"))
import drovane_harness as h  # noqa: E402

KINDS = ("malloc", "calloc", "realloc", "aligned", "operator new", "free")
COUNTS_TAG = 0x434F4C4C41565244
PAYLOAD = h.PAYLOAD_SIZE


def read_counts(path):
    """(marked, {kind: count after the mark}, {kind: count before it}) from the counts file."""
    with open(path, "rb") as f:
        words = struct.unpack(f"={2 + 2 * len(KINDS)}Q", f.read())
    if words[0] != COUNTS_TAG:
        raise AssertionError(f"{path} holds no counts")
    after = dict(zip(KINDS, words[2:2 + len(KINDS)]))
    before = dict(zip(KINDS, words[2 + len(KINDS):]))
    return words[1], after, before


def preload():
    path = os.environ.get("DRV_MALLOC_COUNTING_PRELOAD", "")
    if not path or not os.path.exists(path):
        raise unittest.SkipTest("no counting malloc to preload (a sanitized build takes malloc "
                                "itself, a cross build would need it under the emulator)")
    return path


class HeapAfterStartUp(h.DomainTest):
    def start(self, exe=None, env=None, ready=None):
        self.counts = os.path.join(tempfile.mkdtemp(prefix="drv-alloc-"), "counts")
        d = self.domain(pinfo=True)
        if exe:
            d.exe = exe
        variables = {"LD_PRELOAD": preload(), "DRV_ALLOC_COUNTS": self.counts}
        variables.update(env or {})
        # The call stacks go to a file of their own, named in the failure.
        self.stacks = None
        if os.environ.get("DRV_ALLOC_BACKTRACE"):
            self.stacks = self.counts + ".stacks"
            with open(self.stacks, "wb") as err:
                d.start(env=variables, stderr=err)
        else:
            d.start(env=variables)
        d.wait_up()
        if ready:
            ready()
        marked, _, before = read_counts(self.counts)
        # The mark is what the counts are measured from; start-up itself does allocate.
        self.assertEqual(marked, 1, "the end of start-up was not seen")
        self.assertGreater(sum(before.values()), 0)
        return d

    def assertNoneAfterStartUp(self, d):
        d.stop()
        _, after, _ = read_counts(self.counts)
        self.assertEqual({k: n for k, n in after.items() if n}, {},
                         "heap calls after start-up (DRV_ALLOC_BACKTRACE=N shows where)\n"
                         f"--- call stacks: {self.stacks}\n"
                         f"--- stdout:\n{d.out[-4000:].decode(errors='replace')}")

    def pm_up(self, d):
        start = len(d.out)
        d.send(h.single(h.eli(h.PLATFORM_STATUS, h.status_payload(1))))
        d.wait_out(h.container_line(b"PD 0 is now up\n"), start=start)

    def test_every_message_flood_rejects_and_a_lost_platform_manager_allocate_nothing(self):
        d = self.start()
        d.wait_mon(lambda data: data == h.STATE_LINE + b"RUNNING", what="RUNNING")
        self.pm_up(d)

        kinds = [
            h.eli(h.PLATFORM_STATUS, h.status_payload(1)),
            h.eli(h.PLATFORM_STATUS_REQUEST),
            h.eli(h.PLATFORM_STATUS_REQUEST, pd=5),  # no channel to domain 5: logged
            h.eli(h.UNKNOWN_OPERATION),
            h.eli(h.VERSIONED_DATA_PULL, struct.pack(">I", 0xFFFFFFFF)),
            h.eli(h.VERSIONED_DATA_PULL, struct.pack(">I", 5)),
            h.eli(9),
            h.eli(h.PLATFORM_STATUS, b"\0\0"),  # too short to read
            h.eli(1, domain=1),
            h.eli(1, domain=7),
            h.eli(h.PLATFORM_STATUS, h.status_payload(1), pd=7),
        ]
        for i, message in enumerate(kinds):
            d.send(h.single(message, chid=2, counter=i))
        # One fragment and five, each a request answered with a status.
        replies = len(d.pm_rx)
        for n, size in enumerate((PAYLOAD, 4 * PAYLOAD + 1, 5 * PAYLOAD)):
            for f in h.fragments(h.sized_request(size), plid=0, chid=3, counter=100 * n):
                d.send(f)
        d.barrier()
        d.wait(lambda: len(d.pm_rx) - replies >= 3, 10, "three answers")

        rejected = [
            b"",                                       # empty
            b"\x30\x01",                               # shorter than a fragment header
            h.fragment(b"\0" * 8, h.MIDDLE, plid=2),   # no BEGIN
            h.fragment(b"\0" * 8, h.END, plid=2),      # no BEGIN
            h.single(h.eli(2, mark=0x1234)),           # not an ELI mark
            h.single(h.eli(2, version=9)),
            h.single(h.eli(2, payload_size=40)),       # says more than it holds
            h.single(b"\0" * 10),                      # shorter than an ELI header
        ]
        for g in rejected:
            d.send(g)
        # Unended messages, and one replaced by a later BEGIN of its sender.
        for chid in range(20, 30):
            d.send(h.fragment(h.sized_request(3 * PAYLOAD)[:PAYLOAD], h.BEGIN, plid=1, chid=chid))
        d.send(h.fragment(b"\0" * 100, h.BEGIN, plid=1, chid=20, counter=7))
        d.send(h.fragment(b"\0" * 100, h.MIDDLE, plid=1, chid=21, counter=9))  # out of order
        d.barrier()

        # A flood of requests and rejected fragments back to back.
        for i in range(3000):
            d.send(h.single(h.eli(h.PLATFORM_STATUS_REQUEST), counter=i))
            d.send(h.fragment(b"\0" * 8, h.MIDDLE, plid=4, chid=i & 0xFF))
        d.barrier(timeout=30)

        # The platform manager goes away, is timed out, and comes back.
        start = len(d.out)
        d.wait_out(h.container_line(b"PD Timeout for PD 0\n"), timeout=20, start=start)
        self.pm_up(d)
        d.send(h.single(h.eli(h.PLATFORM_STATUS, h.status_payload(0))))  # and says it is down
        self.pm_up(d)
        d.barrier()
        self.assertNoneAfterStartUp(d)

    def test_readiness_and_watchdog_pings_allocate_nothing(self):
        # A service manager's socket: start-up ends at READY=1, and pings follow every 2 s.
        path = os.path.join(tempfile.mkdtemp(prefix="drv-alloc-"), "notify")
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(path)
        self.addCleanup(os.unlink, path)
        self.addCleanup(notify.close)
        states = []

        def take(what, count):
            deadline = time.monotonic() + 20
            while states.count(what) < count and time.monotonic() < deadline:
                ready, _, _ = select.select([notify], [], [], 0.5)
                if ready:
                    states.append(notify.recv(4096))
            self.assertGreaterEqual(states.count(what), count, f"{what!r} missing: {states}")

        d = self.start(env={"NOTIFY_SOCKET": path, "WATCHDOG_USEC": "4000000"},
                       ready=lambda: take(b"READY=1", 1))
        self.pm_up(d)
        for i in range(100):
            d.send(h.single(h.eli(h.PLATFORM_STATUS_REQUEST), counter=i))
        d.barrier()
        take(b"WATCHDOG=1", 2)
        self.assertNoneAfterStartUp(d)

    def test_module_restart_after_start_up_allocates_nothing(self):
        exe = h.program("DRV_FAULT_PDDROVANE", "tests", "fault", "drv_fault_pdDrovane")
        when = os.path.join(tempfile.mkdtemp(prefix="drv-alloc-"), "fail-now")
        d = self.start(exe, {"DRV_FAULT_FATAL_WHEN": when})
        start = len(d.out)
        with open(when, "w"):
            pass
        self.addCleanup(os.unlink, when)
        # The failing queue thread ends after the line; the fresh one waits in IDLE.
        d.wait_mon(lambda data: data == h.STATE_LINE + b"IDLE", what="IDLE")
        d.wait_out(h.container_line(b"FAULT HANDLER NOT FOUND\n"), start=start)
        d.barrier()
        self.assertNoneAfterStartUp(d)


if __name__ == "__main__":
    unittest.main()
