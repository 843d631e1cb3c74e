"""The partial-message budget under a real cgroup v1 memory limit: the real pdDrovane in a memory
cgroup of its own made below the test's, limited to 6 MiB, flooded with the BEGINs of messages
that never end. It stays up and answers, the budget discarding partial messages.

Needs root and a cgroup v1 memory hierarchy (a cgroup v2 system has no memory.limit_in_bytes to
test with); skipped otherwise.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "system"))
import drovane_harness as h  # noqa: E402

LIMIT = 6 * 1024 * 1024
# Each holds 4 fragments in a buffer of 5: all of them would take about 26 MiB.
MESSAGES = 100


def v1_memory_cgroup():
    """The folder of this process's cgroup v1 memory cgroup, or None."""
    path = None
    with open("/proc/self/cgroup") as f:
        for line in f:
            number, controllers, cgroup = line.rstrip("\n").split(":", 2)
            if "memory" in controllers.split(","):
                path = cgroup
    if path is None:
        return None
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            rest = fields[fields.index("-") + 1:]
            if rest[0] == "cgroup" and "memory" in rest[2].split(","):
                root, point = fields[3], fields[4]
                if root != "/" and not path.startswith(root):
                    return None
                inside = path[len(root):] if root != "/" else path
                return point + inside
    return None


class CgroupVersionOneLimit(h.DomainTest):
    def cgroup(self):
        if os.geteuid() != 0 or not h.real_root():
            self.skipTest("making a memory cgroup needs root")
        top = v1_memory_cgroup()
        if top is None or not os.path.exists(os.path.join(top, "memory.limit_in_bytes")):
            self.skipTest("no cgroup v1 memory hierarchy on this system")
        path = os.path.join(top, f"drv-limit-{os.getpid()}")
        try:
            os.mkdir(path)
        except OSError as e:
            self.skipTest(f"cannot make a memory cgroup: {e}")
        self.addCleanup(os.rmdir, path)
        with open(os.path.join(path, "memory.limit_in_bytes"), "w") as f:
            f.write(str(LIMIT))
        return path

    def test_flood_of_unended_messages_under_the_limit_leaves_the_domain_answering(self):
        path = self.cgroup()
        d = self.domain(pinfo=True)
        # The shell joins the cgroup, then becomes pdDrovane.
        d.start(prefix=["sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', path])
        d.wait_up()
        with open(f"/proc/{d.proc.pid}/cgroup") as f:
            self.assertIn(os.path.basename(path), f.read())
        start = len(d.out)
        message = h.eli(h.PLATFORM_STATUS_REQUEST, bytes(5 * h.PAYLOAD_SIZE - 20))
        parts = [message[k * h.PAYLOAD_SIZE:(k + 1) * h.PAYLOAD_SIZE] for k in range(4)]
        for i in range(MESSAGES):
            # Each fills four fifths of a slot of its own and never ends.
            plid, chid = i % 15, 16 + i // 15
            for k, part in enumerate(parts):
                d.send(h.fragment(part, h.BEGIN if k == 0 else h.MIDDLE, plid=plid, chid=chid,
                                  counter=4 * i + k))
            # Now and then all of it handled, so that the receive queue drops none.
            if i % 10 == 9:
                d.settle()
                if not d.alive():
                    break
                d.barrier(timeout=30)
        d.settle()
        self.assertTrue(d.alive(), f"ended under the limit (status {d.proc.returncode}):\n"
                                   f"{d.out[-2000:].decode(errors='replace')}")
        self.assertIn(b"partial messages over their budget", d.out[start:])
        replies = len(d.pm_rx)
        d.send(h.single(h.eli(h.PLATFORM_STATUS_REQUEST)))
        d.wait(lambda: len(d.pm_rx) > replies, 10, "an answer after the flood")


if __name__ == "__main__":
    unittest.main()
