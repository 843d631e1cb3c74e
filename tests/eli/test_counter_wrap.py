"""The fragment counter of the platform manager's channel across its wrap, in the real program
built with every counter started 64 steps below its wrap (pdDrovane_near_wrap): the statuses it
sends at start-up and in answer carry counters one apart, 65535 followed by 0.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "system"))
import drovane_harness as h  # noqa: E402

START = 65536 - 64
ANSWERS = 80   # the start-up statuses and these take the counter past 65535


class CounterWrap(h.DomainTest):
    def test_statuses_are_numbered_one_apart_across_the_wrap(self):
        # DRV_PDDROVANE names the near-wrap program here.
        d = self.domain(pinfo=True)
        d.start()
        d.wait_up()
        start = len(d.out)
        d.send(h.single(h.eli(h.PLATFORM_STATUS, h.status_payload(1))))
        d.wait_out(h.container_line(b"PD 0 is now up\n"), start=start)
        for _ in range(ANSWERS):
            d.send(h.single(h.eli(h.PLATFORM_STATUS_REQUEST)))
        d.wait_pm(3 + ANSWERS, timeout=20, what="start-up statuses and answers")
        counters = [int.from_bytes(i.data[2:4], "big") for i in d.pm_rx]
        self.assertEqual(counters[0], START)
        steps = [(b - a) % 65536 for a, b in zip(counters, counters[1:])]
        self.assertEqual(steps, [1] * len(steps), counters)
        self.assertIn(0, counters, "the counter did not cross its wrap")


if __name__ == "__main__":
    unittest.main()
