"""An installed pdDrovane, started the way its service starts it, answers on the wire.

Run inside a private network namespace (tests/netns_run.sh). Set by scripts/test-package:
  DRV_PDDROVANE   the installed program
  DRV_WORKDIR     the service's working directory, which holds the packaged PINFO file
  DRV_EMULATOR    what runs it: the user, limits and capabilities of the service, or qemu-arm
  DRV_EXPECT_FIFO 1: every thread must run first-in-first-out at its own priority
"""

import collections
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "system"))

import drovane_harness as h  # noqa: E402
from test_pinfo import REPORT, report_lines  # noqa: E402

SCHED_FIFO = 1
# System priorities of the threads: main 19, the timer signal thread 93, the module instance
# queue thread, the timer event handler and ELI_RX at 20, and the standard output writer at the
# lowest, 1.
FIFO_PRIORITIES = collections.Counter({1: 1, 19: 1, 20: 3, 93: 1})


class Installed(h.DomainTest):

    def test_starts_from_the_service_directory_and_answers_a_status_request(self):
        d = self.domain()
        d.workdir = os.environ["DRV_WORKDIR"]
        d.start()
        d.wait_up(timeout=30)
        d.clear_of_heartbeat()
        before = len(d.pm_rx)
        d.send(h.single(h.eli(h.PLATFORM_STATUS_REQUEST, pd=0)))
        d.barrier()
        answers = [r.data for r in d.pm_rx[before:]]
        self.assertEqual(len(answers), 1, [a.hex() for a in answers])
        self.assertTrue(h.is_status(answers[0], 1), answers[0].hex())

        # The module reports from its own thread, at its own pace (slow under emulation).
        d.wait(lambda: report_lines(d.out).count(REPORT[-1]) >= REPORT.count(REPORT[-1]), 30,
               "PINFO report")
        self.assertEqual([ln for ln in report_lines(d.out) if ln in REPORT], REPORT, bytes(d.out))
        self.assertNotIn(b"pthread_create", d.out)
        self.assertNotIn(b"no right to real-time scheduling", d.out)

        if os.environ.get("DRV_EXPECT_FIFO") == "1":
            threads = h.thread_scheduling(d.proc.pid)
            print("threads (name, policy, priority):", sorted(threads.values()), flush=True)
            self.assertTrue(all(policy == SCHED_FIFO for _, policy, _ in threads.values()),
                            threads)
            self.assertEqual(collections.Counter(p for _, _, p in threads.values()),
                             FIFO_PRIORITIES, threads)


if __name__ == "__main__":
    unittest.main(verbosity=2)
