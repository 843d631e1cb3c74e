"""Start-up, heartbeat and the platform manager's availability, seen on the wire and on stdout."""

import re
import socket
import time
import unittest

import drovane_harness as h

HEARTBEAT = h.container_line(b"alive - sent PD status\n")


class StartUp(h.DomainTest):
    def test_three_startup_statuses_are_exact_with_consecutive_counters(self):
        d = self.domain().start()
        first = d.wait_pm(3, timeout=10, what="start-up statuses")
        expected = [h.expected_status_datagram(0, 0), h.expected_status_datagram(1, 1),
                    h.expected_status_datagram(2, 1)]
        self.assertEqual([i.data.hex() for i in first], [e.hex() for e in expected])

    def test_heartbeat_every_five_seconds_on_both_sinks(self):
        d = self.domain().start()
        d.wait_pm(3)
        third = d.pm_rx[2]
        first_line = d.wait_out(HEARTBEAT)
        fourth = d.wait_pm(4, timeout=15, what="heartbeat status")[3]
        gap = fourth.when - third.when
        print(f"heartbeat gap: expected >= 4.8 s (5 s pause), actual {gap:.3f} s", flush=True)
        self.assertGreaterEqual(gap, 4.8)
        self.assertEqual(fourth.data, h.expected_status_datagram(3, 1))
        second_line = d.wait_out(HEARTBEAT, timeout=5, start=first_line.end())
        self.assertTrue(second_line)
        # Each heartbeat line is also one datagram for the monitoring tool, the same text.
        exact = re.compile(rb"\A" + HEARTBEAT.pattern + rb"\Z")
        d.settle()
        beats = [i.data for i in d.mon_rx if exact.match(i.data)]
        self.assertGreaterEqual(len(beats), 2, [i.data for i in d.mon_rx])
        self.assertIn(first_line.group(0), beats)
        self.assertIn(second_line.group(0), beats)

    def test_platform_manager_up_once_then_timed_out(self):
        d = self.domain().start()
        d.wait_up()
        d.clear_of_heartbeat()
        before = len(d.pm_rx)
        out_start = len(d.out)
        d.send(h.single(h.eli(h.PLATFORM_STATUS, h.status_payload(1), pd=0)))
        sent_at = time.monotonic()
        up = d.wait_out(h.container_line(b"PD 0 is now up\n"), start=out_start)
        d.barrier()
        replies = d.pm_rx[before:]
        beats = self.heartbeats_between(d, out_start)
        self.assertEqual(len(replies), 1 + beats, [r.data.hex() for r in replies])
        self.assertTrue(all(h.is_status(r.data, 1) for r in replies),
                        [r.data.hex() for r in replies])
        # Silence now: the time-out comes at the first check six whole clock seconds later.
        timeout = d.wait_out(h.container_line(b"PD Timeout for PD 0\n"), timeout=20,
                             start=up.end())
        waited = time.monotonic() - sent_at
        print(f"time-out after: expected >= 5.0 s, actual {waited:.3f} s", flush=True)
        self.assertGreaterEqual(waited, 5.0)
        # The time-out sends nothing: every datagram is a heartbeat status or the one reply.
        d.wait_out(HEARTBEAT, timeout=5, start=timeout.end())
        d.settle()
        beats = self.heartbeats_between(d, out_start)
        received = d.pm_rx[before:]
        self.assertEqual(len(received), 1 + beats, [r.data.hex() for r in received])
        self.assertTrue(all(h.is_status(r.data, 1) for r in received))
        self.assertEqual(d.count_out(b"is now up"), 1)
        self.assertEqual(d.count_out(b"PD Timeout for PD 0\n"), 1)

    def test_never_up_without_peers(self):
        d = self.domain(pm=False, monitor=False).start()
        first = d.wait_out(HEARTBEAT)
        d.wait_out(HEARTBEAT, timeout=15, start=first.end())
        self.assertTrue(d.alive())
        self.assertEqual(d.count_out(b"is now up"), 0, d.out.decode(errors="replace"))

    def test_bind_failed_when_port_taken(self):
        taken = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(taken.close)
        taken.bind(("0.0.0.0", h.PD_PORT))
        d = self.domain().start()
        d.wait(lambda: not d.alive(), 15, "exit")
        d.settle()
        # A failed start is not a clean stop: the supervisor sees status 2.
        self.assertEqual(d.proc.returncode, 2)
        self.assertIn(b"Bind failed", d.out)
        self.assertEqual([i.data for i in d.pm_rx], [])
        self.assertEqual([i.data for i in d.mon_rx], [])
        self.assertNotIn(b"alive", d.out)


if __name__ == "__main__":
    unittest.main()
