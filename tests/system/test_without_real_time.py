"""pdDrovane without the right to real-time scheduling: it still comes up and answers, each
thread start prints its refusal, and one line names the missing right and its fix."""

import os
import shutil
import unittest

import drovane_harness as h


class WithoutRealTime(h.DomainTest):
    def test_refused_threads_start_under_the_default_policy_and_the_domain_answers(self):
        if not shutil.which("prlimit"):
            raise unittest.SkipTest("prlimit is missing (package util-linux)")
        prefix = ["prlimit", "--rtprio=0:0", "--"]
        if os.getuid() == 0:
            if not shutil.which("setpriv"):
                raise unittest.SkipTest("setpriv is missing (package util-linux)")
            # Still root, so files stay writable; only the capability to raise priorities goes.
            prefix = ["setpriv", "--inh-caps=-sys_nice", "--bounding-set=-sys_nice", "--"] + prefix
        d = self.domain().start(prefix=prefix)
        d.wait_up()
        d.clear_of_heartbeat()
        before, out_start = len(d.pm_rx), len(d.out)
        d.send(h.single(h.eli(h.PLATFORM_STATUS_REQUEST, pd=0)))
        d.barrier()
        d.settle()
        replies = d.pm_rx[before:]
        self.assertEqual(len(replies), 1 + self.heartbeats_between(d, out_start),
                         [r.data.hex() for r in replies])
        self.assertTrue(all(h.is_status(r.data, 1) for r in replies))

        text = d.out.decode(errors="replace")
        # The standard output writer, the timer signal thread, the module's queue thread, the timer
        # event handler, ELI_RX.
        self.assertEqual(text.count("ERROR 1 - pthread_create\n"), 5, text)
        self.assertEqual(text.count("no right to real-time scheduling"), 1, text)
        self.assertIn("CAP_SYS_NICE", text)
        self.assertRegex(d.out, h.container_line(b"ERROR - (SELF) pthread_setschedparam\n"))
