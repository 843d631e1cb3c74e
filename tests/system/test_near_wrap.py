"""Every wrapping counter just below its wrap, end to end.

pdDrovane_near_wrap is pdDrovane with every counter that the units start at Counter_Start<T>()
started 64 steps below its type's wrap. One short run of every kind of message, both sizes of
request, rejected and unended fragments, bursts of requests, the platform manager timed out and
heard again, and the stop, crosses each of those wraps; the same run of pdDrovane is the
reference. Standard output, the monitoring datagrams and the platform manager's datagrams must
be the same, except for what counts: the time stamps, the fragment counters and sequence numbers
on the wire (which must still run on by one across their wrap) and the numbers in the lines that
report a count.
"""

import collections
import os
import re
import signal
import struct
import unittest

import drovane_harness as h

PAYLOAD = h.PAYLOAD_SIZE
BURSTS, PER_BURST = 6, 50

HEARTBEAT = b"alive - sent PD status\n"
STAMP = re.compile(rb"(\$\d_[^/\n]*/)-?\d+ -?\d+:")
# Lines that print a count: their numbers are not compared.
COUNTED = re.compile(rb"dropped|errors since|datagram\(s\)")
# How many lines the reader was too slow for depends on the machine, not on a counter.
READER_DROPS = re.compile(rb"Standard output: \d+ lines dropped")


def normal_line(line):
    line = STAMP.sub(rb"\1T:", line)
    if COUNTED.search(line):
        line = re.sub(rb"\d+", b"N", line)
    return line


def normal_lines(lines):
    return [normal_line(ln) for ln in h.without_rt_fallback(lines)
            if not ln.endswith(HEARTBEAT) and not READER_DROPS.search(ln)]


def normal_datagram(data):
    """A datagram to the platform manager without its fragment counter and sequence number."""
    if len(data) < 24:
        return data
    return data[:2] + b"cc" + data[4:20] + b"ssss" + data[24:]


def consecutive(counters, modulo):
    """True when the counters are n numbers that follow one another modulo `modulo`, in any
    order (two threads send)."""
    if not counters:
        return True
    first = min(counters, key=lambda c: (c - counters[0]) % modulo)
    return sorted((c - first) % modulo for c in counters) == list(range(len(counters)))


class NearWrap(h.DomainTest):
    def run_program(self, exe):
        d = self.domain(pinfo=True)
        d.exe = exe
        d.start()
        d.wait_up()
        d.wait_mon(lambda data: data == h.STATE_LINE + b"RUNNING", what="RUNNING")

        def pm_up():
            start = len(d.out)
            d.send(h.single(h.eli(h.PLATFORM_STATUS, h.status_payload(1))))
            d.wait_out(h.container_line(b"PD 0 is now up\n"), start=start)

        pm_up()
        kinds = [
            h.eli(h.PLATFORM_STATUS, h.status_payload(1)),
            h.eli(h.PLATFORM_STATUS_REQUEST),
            h.eli(h.PLATFORM_STATUS_REQUEST, pd=5),
            h.eli(h.UNKNOWN_OPERATION),
            h.eli(h.VERSIONED_DATA_PULL, struct.pack(">I", 0xFFFFFFFF)),
            h.eli(h.VERSIONED_DATA_PULL, struct.pack(">I", 5)),
            h.eli(9),
            h.eli(h.PLATFORM_STATUS, b"\0\0"),
            h.eli(1, domain=1),
            h.eli(1, domain=7),
            h.eli(h.PLATFORM_STATUS, h.status_payload(1), pd=7),
        ]
        for i, message in enumerate(kinds):
            d.send(h.single(message, chid=2, counter=i))
        d.barrier()
        for n, size in enumerate((PAYLOAD, 4 * PAYLOAD + 1, 5 * PAYLOAD)):
            for f in h.fragments(h.sized_request(size), plid=0, chid=3, counter=100 * n):
                d.send(f)
        d.barrier()
        rejected = [
            b"",
            b"\x30\x01",
            h.fragment(b"\0" * 8, h.MIDDLE, plid=2),
            h.fragment(b"\0" * 8, h.END, plid=2),
            h.single(h.eli(2, mark=0x1234)),
            h.single(h.eli(2, version=9)),
            h.single(h.eli(2, payload_size=40)),
            h.single(b"\0" * 10),
        ]
        for g in rejected:
            d.send(g)
        for chid in range(20, 30):
            d.send(h.fragment(h.sized_request(3 * PAYLOAD)[:PAYLOAD], h.BEGIN, plid=1, chid=chid))
        d.send(h.fragment(b"\0" * 100, h.BEGIN, plid=1, chid=20, counter=7))
        d.send(h.fragment(b"\0" * 100, h.MIDDLE, plid=1, chid=21, counter=9))
        d.barrier()
        # Bursts small enough for the receive queue, many enough to cross every wrap.
        for burst in range(BURSTS):
            for i in range(PER_BURST):
                counter = (burst * PER_BURST + i) & 0xFFFF
                d.send(h.single(h.eli(h.PLATFORM_STATUS_REQUEST), counter=counter))
                d.send(h.fragment(b"\0" * 8, h.MIDDLE, plid=4, chid=i))
            d.barrier()
        # The platform manager falls silent, is timed out, and is heard again.
        start = len(d.out)
        d.wait_out(h.container_line(b"PD Timeout for PD 0\n"), timeout=20, start=start)
        pm_up()
        d.send(h.single(h.eli(h.PLATFORM_STATUS, h.status_payload(0))))
        pm_up()
        d.barrier()
        # The stop, and what the program writes on its way out.
        os.killpg(d.proc.pid, signal.SIGTERM)
        d.wait(lambda: d.eof, 15, "end of standard output")
        d.proc.wait(timeout=10)
        status = d.proc.returncode
        d.settle()
        # The next run binds the same ports.
        d.pm.close()
        d.mon.close()

        lines = bytes(d.out).splitlines(keepends=True)
        beats = sum(1 for ln in lines if ln.endswith(HEARTBEAT))
        pm = [i.data for i in d.pm_rx]
        counters = [struct.unpack(">H", p[2:4])[0] for p in pm if len(p) >= 4]
        # Heartbeats come when they come: each one's status datagram is left out by count.
        wire = collections.Counter(normal_datagram(p) for p in pm)
        heartbeat_status = normal_datagram(h.expected_status_datagram(0, 1))
        self.assertGreaterEqual(wire[heartbeat_status], beats)
        wire[heartbeat_status] -= beats
        monitor = [i.data for i in d.mon_rx if not i.data.endswith(HEARTBEAT.rstrip(b"\n"))
                   and not i.data.endswith(HEARTBEAT)]
        return dict(status=status, stdout=normal_lines(lines),
                    monitor=[normal_line(m) for m in monitor], wire=wire,
                    counters=counters, answers=len(pm) - beats)

    def test_every_counter_across_its_wrap_gives_the_same_run(self):
        near = h.program("DRV_PDDROVANE_NEAR_WRAP", "pdDrovane_near_wrap")
        reference = self.run_program(h.pd_program())
        crossing = self.run_program(near)
        print(f"answers and start-up statuses: {reference['answers']} and "
              f"{crossing['answers']}; first counters {reference['counters'][:3]} and "
              f"{crossing['counters'][:3]}", flush=True)
        self.assertGreater(crossing["answers"], BURSTS * PER_BURST)
        for run in (reference, crossing):
            self.assertTrue(consecutive(run["counters"], 1 << 16), run["counters"])
        self.assertEqual(crossing["status"], reference["status"])
        self.assertEqual(b"".join(crossing["stdout"]).decode(errors="replace"),
                         b"".join(reference["stdout"]).decode(errors="replace"))
        self.assertEqual(crossing["monitor"], reference["monitor"])
        self.assertEqual(crossing["wire"], reference["wire"])


if __name__ == "__main__":
    unittest.main()
