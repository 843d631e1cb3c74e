"""What a process of this host can send without taking the domain down: a flood of BEGINs in
every reassembly slot, hundreds of empty datagrams; and a step of the wall clock, which must
neither hide a silent platform manager nor move the time stamps off the wall clock."""

import glob
import os
import re
import tempfile
import time
import unittest

import drovane_harness as h

PAYLOAD = h.PAYLOAD_SIZE
LARGEST = 5 * PAYLOAD           # the largest message a BEGIN may announce
BUDGET = 16 * 1024 * 1024       # PARTIAL_MESSAGE_BUDGET
FIT = BUDGET // LARGEST         # partial messages of the largest size held at once
DISCARDED = re.compile(rb"reassemble ERROR - partial messages over their budget, discarded the "
                       rb"one waiting longest \(platform (\d+) channel (\d+)\)\n")


def with_asan_options(*options):
    """ASAN_OPTIONS with `options` added; a build without the address sanitizer ignores it."""
    return ":".join([o for o in [os.environ.get("ASAN_OPTIONS", "")] if o] + list(options))


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS line")


def largest_begin(plid, chid):
    content = h.eli(h.PLATFORM_STATUS_REQUEST, pd=0, payload_size=LARGEST - 20)
    return h.fragment(content + bytes(PAYLOAD - len(content)), h.BEGIN, plid=plid, chid=chid)


def three_fragment_request(plid=0, chid=1):
    size = 2 * PAYLOAD + 77
    message = h.eli(h.PLATFORM_STATUS_REQUEST, bytes(size - 20), pd=0)
    return [h.fragment(message[:PAYLOAD], h.BEGIN, plid=plid, chid=chid),
            h.fragment(message[PAYLOAD:2 * PAYLOAD], h.MIDDLE, plid=plid, chid=chid),
            h.fragment(message[2 * PAYLOAD:], h.END, plid=plid, chid=chid)]


class PartialFlood(h.DomainTest):
    def test_every_slot_filled_memory_bounded_and_platform_manager_answered(self):
        # A sanitizer's quarantine of freed blocks would hold the discarded buffers resident.
        d = self.domain().start(env={"ASAN_OPTIONS": with_asan_options("quarantine_size_mb=0")})
        d.wait_up()
        d.barrier()
        before_kib = resident_kib(d.proc.pid)
        out_start = len(d.out)
        # Every slot but the one the barrier uses.
        senders = [(plid, chid) for plid in range(16) for chid in range(256)][:-1]
        for i, (plid, chid) in enumerate(senders):
            d.send(largest_begin(plid, chid))
            if i % 4 == 3:
                # The receive buffer holds only a few datagrams of this size.
                d.barrier(timeout=30)
        d.barrier(timeout=30)
        grown_kib = resident_kib(d.proc.pid) - before_kib
        print(f"resident memory grown by {grown_kib} KiB over {len(senders)} BEGINs; "
              f"expected at most {2 * BUDGET // 1024} KiB (twice the budget)", flush=True)
        self.assertLessEqual(grown_kib, 2 * BUDGET // 1024)

        # Every BEGIN beyond the first FIT discarded the one waiting longest: slots in the
        # order they were filled, one line each.
        gone = [(int(p), int(c)) for p, c in DISCARDED.findall(d.out, out_start)]
        self.assertEqual(gone, senders[:len(senders) - FIT])
        self.assertTrue(d.alive(), "pdDrovane has died")

        # The platform manager's three-fragment request is answered right after the flood.
        d.clear_of_heartbeat()
        before, answer_start = len(d.pm_rx), len(d.out)
        for f in three_fragment_request():
            d.send(f)
        d.barrier()
        d.settle()
        replies = d.pm_rx[before:]
        self.assertEqual(len(replies), 1 + self.heartbeats_between(d, answer_start),
                         [r.data.hex() for r in replies])
        self.assertTrue(all(h.is_status(r.data, 1) for r in replies))
        self.assertEqual(d.count_out(b"reassemble ERROR - Total", answer_start), 0)


class EmptyDatagrams(h.DomainTest):
    def test_hundreds_of_empty_datagrams_then_a_request_answered_at_once(self):
        count = 300
        d = self.domain().start()
        d.wait_up()
        d.clear_of_heartbeat(need=3)
        before, out_start = len(d.pm_rx), len(d.out)
        for _ in range(count):
            d.send(b"")
        d.send(h.single(h.eli(h.PLATFORM_STATUS_REQUEST, pd=0)))
        sent_at = time.monotonic()
        d.wait(lambda: len(d.pm_rx) > before, 3, "answer to the request")
        took = time.monotonic() - sent_at
        print(f"answered after {count} empty datagrams in {took:.3f} s (expected under 3 s; "
              f"a pause per empty datagram would take {count} s)", flush=True)
        d.barrier()
        d.settle()
        # Each empty datagram was read and reported, none lost; the request got its one answer.
        self.assertEqual(d.count_out(b"failed to receive message - errno = ", out_start), count)
        replies = d.pm_rx[before:]
        self.assertEqual(len(replies), 1 + self.heartbeats_between(d, out_start),
                         [r.data.hex() for r in replies])
        self.assertTrue(all(h.is_status(r.data, 1) for r in replies))


def faketime_library():
    for path in glob.glob("/usr/lib/*/faketime/libfaketimeMT.so.1"):
        return path
    return None


class WallClockStep(h.DomainTest):
    """pdDrovane under libfaketime: its wall clock is stepped back an hour while it runs (the
    offset is read from a file on every reading); the monotonic clock is left alone."""

    def setUp(self):
        if h.emulator():
            raise unittest.SkipTest("libfaketime shifts the clock of a native program only")
        self.library = faketime_library()
        if not self.library:
            raise unittest.SkipTest("libfaketime not installed (package libfaketime)")
        fd, self.offset_file = tempfile.mkstemp(prefix="drv-faketime-")
        os.close(fd)
        self.addCleanup(os.unlink, self.offset_file)
        self.set_offset("+0")

    def set_offset(self, offset):
        with open(self.offset_file + ".new", "w") as f:
            f.write(offset + "\n")
        os.replace(self.offset_file + ".new", self.offset_file)

    def heartbeat_seconds(self, d, start):
        return [int(m.group(1)) for m in h.HEARTBEAT_TIME.finditer(d.out, start)]

    def test_step_back_neither_hides_a_silent_peer_nor_moves_time_stamps(self):
        d = self.domain().start(env={
            "LD_PRELOAD": self.library,
            "FAKETIME_TIMESTAMP_FILE": self.offset_file,
            "FAKETIME_NO_CACHE": "1",
            "FAKETIME_DONT_FAKE_MONOTONIC": "1",
            # The preloaded library comes before a sanitizer's runtime.
            "ASAN_OPTIONS": with_asan_options("verify_asan_link_order=0"),
        })
        d.wait_up()
        up_start = len(d.out)
        d.send(h.single(h.eli(h.PLATFORM_STATUS, h.status_payload(1), pd=0)))
        d.wait_out(h.container_line(b"PD 0 is now up\n"), start=up_start)
        heard_at = time.monotonic()
        self.set_offset("-3600")
        step_start = len(d.out)
        # The platform manager falls silent; the next heartbeat lines carry the stepped clock.
        timed_out = d.wait_out(h.container_line(b"PD Timeout for PD 0\n"), timeout=15,
                               start=step_start)
        waited = time.monotonic() - heard_at
        print(f"time-out {waited:.3f} s after the last status (expected 5 to 11 s, as without "
              f"a step)", flush=True)
        self.assertGreaterEqual(waited, 5.0)
        self.assertLessEqual(waited, 11.5)
        d.wait_out(h.HEARTBEAT_TIME, start=timed_out.end())
        stepped = self.heartbeat_seconds(d, step_start)
        self.assertTrue(stepped)
        for seconds in stepped:
            self.assertAlmostEqual(seconds, time.time() - 3600, delta=30,
                                   msg="a heartbeat line not on the stepped wall clock")
        self.assertEqual(d.count_out(b"PD Timeout for PD 0\n"), 1)
