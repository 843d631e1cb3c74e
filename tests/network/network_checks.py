"""The domain across hosts: pdDrovane built for 10.77.0.1, its peers on hosts of their own.

Runs as root (scripts/test-network checks that): it makes the hosts with netlab, starts a fresh
pdDrovane on the domain's board for each check, plays the platform manager (10.77.0.2:60001),
the monitoring tool (10.77.0.3:60421), a host of the accepted network (10.77.1.5) and a foreign
host (10.77.2.9) with sockets of this one process, each made in its host's namespace, and
prints a table of the checks with their figures. Exit status 0 when every check passed.

    network_checks.py --build DIR [--only a,b,...]
"""

import argparse
import collections
import math
import os
import re
import signal
import subprocess
import sys
import time
import traceback
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "system"))

import drovane_harness as h  # noqa: E402
import netlab  # noqa: E402

PD = netlab.HOSTS["pd"][0]
PAYLOAD = h.PAYLOAD_SIZE
BIG = 5 * PAYLOAD   # the longest message: five fragments of 65507 bytes
HEARTBEAT_LINE = re.compile(rb"\$4_pdDrovane~Level1/\d+ \d+:alive - sent PD status\n?$")
# A BEGIN-END without the ECOA mark: refused with a line that no well-formed request, whole or
# with fragments lost, can cause (note the two spaces).
BARRIER = h.fragment(b"\0" * 20, h.BEGIN_END, plid=15, chid=255)
BARRIER_LINE = b"reassemble ERROR -  incorrect message format (no ECOA mark in ELI header)"


def frames(datagram_bytes, mtu=netlab.MTU):
    """Ethernet frames that carry one UDP datagram of this many payload bytes over IPv4."""
    return math.ceil((datagram_bytes + 8) / ((mtu - 20) // 8 * 8))


def request(size):
    """A status request of `size` bytes in all (ELI header included)."""
    message = h.eli(h.PLATFORM_STATUS_REQUEST, bytes(i & 0xFF for i in range(size - 20)))
    assert len(message) == size
    return message


def fragments(message, plid=0, chid=1, counter=0):
    """The datagrams of one message as pdDrovane's peers cut it: full fragments of 65503 bytes,
    the rest in the END."""
    if len(message) <= PAYLOAD:
        return [h.fragment(message, h.BEGIN_END, plid, chid, counter)]
    parts = [message[i:i + PAYLOAD] for i in range(0, len(message), PAYLOAD)]
    codes = [h.BEGIN] + [h.MIDDLE] * (len(parts) - 2) + [h.END]
    return [h.fragment(p, c, plid, chid, counter + i)
            for i, (p, c) in enumerate(zip(parts, codes))]


ONE = fragments(request(24))             # 1 fragment, 1 frame
FIVE = fragments(request(BIG))           # 5 fragments of 65507 bytes, 45 frames each
assert [len(f) for f in FIVE] == [h.FRAGMENT_SIZE] * 5
FRAMES_ONE = sum(frames(len(f)) for f in ONE)
FRAMES_FIVE = sum(frames(len(f)) for f in FIVE)


class Case(unittest.TestCase):
    """What the harness's Domain needs of a test: cleanups and a way to fail."""

    def runTest(self):
        pass


class NetDomain(h.Domain):
    """pdDrovane on the domain's board; its platform manager and monitoring tool are sockets
    of this process on their own hosts."""

    def __init__(self, tc, lab):
        super().__init__(tc, pinfo=True, pm=False, monitor=False)
        self.lab = lab
        self.pm = lab.udp("pm", h.PM_PORT)
        self.mon = lab.udp("mon", h.MONITOR_PORT)
        self.tx = self.pm
        for s in (self.pm, self.mon):
            tc.addCleanup(s.close)
        self.stderr_path = os.path.join(self.workdir, "stderr.txt")

    def start(self):
        self.stderr_file = open(self.stderr_path, "wb")
        self.test.addCleanup(self.stderr_file.close)
        super().start(prefix=self.lab.exec_prefix("pd"), stderr=self.stderr_file)
        self.pid = self.proc.pid
        return self

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read()

    def send(self, datagram, address=(PD, h.PD_PORT)):
        self.tx.sendto(datagram, address)

    def rss_kib(self):
        with open(f"/proc/{self.pid}/status") as f:
            for ln in f:
                if ln.startswith("VmRSS:"):
                    return int(ln.split()[1])
        return 0

    # windows between heartbeats

    def heartbeat_lines(self, start=0):
        return [i for i in self.mon_rx[start:] if HEARTBEAT_LINE.match(i.data)]

    def statuses(self, start=0):
        return [i for i in self.pm_rx[start:] if h.is_status(i.data)]

    def barrier(self, timeout=10):
        """Returns once the domain has handled what came before: the barrier datagram is sent
        again every 0.2 s (it may be lost too) until its line is read."""
        start = len(self.out)
        deadline = time.monotonic() + timeout
        while not self.find_out(BARRIER_LINE, start):
            if time.monotonic() > deadline:
                self.test.fail(f"no barrier line within {timeout} s")
            self.send(BARRIER)
            end = time.monotonic() + 0.2
            while time.monotonic() < end and not self.find_out(BARRIER_LINE, start):
                self.pump(end - time.monotonic())

    def open_window(self):
        """Waits for a heartbeat line at the monitoring tool; (pm, mon) marks just after it."""
        mon = len(self.mon_rx)
        self.wait(lambda: self.heartbeat_lines(mon), 15, "heartbeat line")
        self.settle()
        return len(self.pm_rx), len(self.mon_rx)

    def close_window(self, marks):
        """Statuses of the window that are not heartbeats: the window closes at the first
        heartbeat line after a barrier, so each heartbeat inside has its status and its line
        there. Returns (answers, heartbeats, marks of the next window)."""
        pm, mon = marks
        self.barrier()
        after = len(self.mon_rx)
        self.wait(lambda: self.heartbeat_lines(after), 15, "heartbeat after the barrier")
        self.settle()
        statuses = self.statuses(pm)
        beats = len(self.heartbeat_lines(mon))
        wrong = [i.data.hex() for i in self.pm_rx[pm:] if not h.is_status(i.data, 1)]
        if wrong:
            self.test.fail(f"datagrams at the platform manager that are no status up: {wrong}")
        return len(statuses) - beats, beats, (len(self.pm_rx), len(self.mon_rx))


HEARTBEAT_TIME_S = re.compile(rb"\$4_pdDrovane~Level1/(\d+) (\d+):alive - sent PD status")
# A heartbeat pass: the five-second pause, the status, the line and the time-out check.
PERIOD_LOW, PERIOD_HIGH = 4.95, 5.5


def beat_gaps(lines):
    """Seconds between the heartbeat lines' own time stamps."""
    stamps = [int(m.group(1)) + int(m.group(2)) / 1e9
              for m in (HEARTBEAT_TIME_S.match(i.data) for i in lines)]
    return [b - a for a, b in zip(stamps, stamps[1:])]


def span(values, unit=""):
    return f"{min(values):.3f} to {max(values):.3f}{unit}" if values else "none"


def log_records(out):
    """The lines of standard output that are log records (state, container, module lines)."""
    return [ln + b"\n" for ln in out.split(b"\n") if re.match(rb"\$[345]_", ln)]


# --- the checks ---------------------------------------------------------------------------------

CHECKS = []


def check(key, name):
    def register(fn):
        CHECKS.append((key, name, fn))
        return fn
    return register


def fresh_domain(tc, lab):
    d = NetDomain(tc, lab).start()
    d.wait_up(timeout=15)
    d.wait_mon(lambda data: data == h.STATE_LINE + b"RUNNING", timeout=15, what="RUNNING")
    return d


def assert_alive(tc, d):
    if not d.alive():
        tc.fail(f"pdDrovane ended with {d.proc.returncode}; stderr: {d.stderr()[-2000:]!r}")


@check("a", "across hosts")
def check_across_hosts(tc, lab):
    d = fresh_domain(tc, lab)
    # Start-up statuses down, up, up reached the platform manager's host.
    first = [h.is_status(i.data, s) for i, s in zip(d.pm_rx[:3], (0, 1, 1))]
    tc.assertEqual(first, [True] * 3, [i.data.hex() for i in d.pm_rx[:3]])
    # One window: three requests of each size from the platform manager, each waited for, one
    # from the accepted network and the same from a foreign host.
    acc, frn = lab.udp("acc"), lab.udp("frn")
    tc.addCleanup(acc.close)
    tc.addCleanup(frn.close)
    marks = d.open_window()
    out_start = len(d.out)
    rtt = {}
    for name, datagrams in (("1-fragment", ONE), ("5-fragment", FIVE)):
        for _ in range(3):
            n = len(d.pm_rx)
            t = time.monotonic()
            for g in datagrams:
                d.send(g)
            d.wait(lambda: len(d.pm_rx) > n, 5, f"answer to a {name} request")
            rtt[name] = max(rtt.get(name, 0), time.monotonic() - t)
    for g in ONE:
        acc.sendto(g, (PD, h.PD_PORT))
    for g in ONE + FIVE:
        frn.sendto(g, (PD, h.PD_PORT))
    got, _, marks = d.close_window(marks)
    tc.assertEqual(got, 3 + 3 + 1, "answers to 3 + 3 requests of the platform manager, 1 of the "
                   "accepted network and none of the foreign host")
    foreign = netlab.HOSTS["frn"][0]
    report = re.compile(rb"dropped (\d+) datagram\(s\) from other hosts, last from "
                        + re.escape(foreign.encode()) + rb"\n")
    m = d.wait_out(report, timeout=10, start=out_start)
    # Heartbeats reached the platform manager every five seconds.
    beats = d.heartbeat_lines()
    gaps = beat_gaps(beats)
    tc.assertTrue(gaps and all(PERIOD_LOW <= g <= PERIOD_HIGH for g in gaps), gaps)
    # Every log record the domain printed reached the monitoring workstation. Two threads may
    # log at once, so the order may differ between the two channels; the monitoring tool also
    # gets the state lines, which standard output does not show.
    d.barrier()
    d.settle()
    printed = log_records(bytes(d.out))
    received = collections.Counter(i.data if i.data.endswith(b"\n") else i.data + b"\n"
                                   for i in d.mon_rx)
    missing = collections.Counter(printed) - received
    tc.assertEqual(missing, collections.Counter(), "log records that the monitoring tool missed")
    assert_alive(tc, d)
    return (f"{len(beats)} heartbeats {span(gaps)} s apart; requests of 1 and 5 fragments answered "
            f"3 + 3 (round trip at most {rtt['1-fragment'] * 1000:.1f} and "
            f"{rtt['5-fragment'] * 1000:.1f} ms); {len(printed)} log records all at the "
            f"monitor; 10.77.1.5 answered; 10.77.2.9 dropped: \"{m.group(0).decode().strip()}\"")


@check("a", "the peer tools")
def check_tools(tc, lab):
    """The same, the peers played by drovane-pm and drovane-monitor on their hosts."""
    tools = os.path.join(os.environ["DRV_BIN_DIR"], "tools")
    pm_tool, mon_tool = (os.path.join(tools, t) for t in ("drovane-pm", "drovane-monitor"))
    for t in (pm_tool, mon_tool):
        tc.assertTrue(os.access(t, os.X_OK), f"{t} not built")
    pd_addr, pm_addr, mon_addr = (netlab.HOSTS[k][0] for k in ("pd", "pm", "mon"))
    monitor = subprocess.Popen(lab.exec_prefix("mon") + [
        mon_tool, "--listen", f"{mon_addr}:{h.MONITOR_PORT}", "--plain", "--grep",
        "PD 0 is now up", "--count", "1"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT, start_new_session=True)
    tc.addCleanup(lambda: monitor.poll() is None and monitor.kill())
    # The monitor is ready once it has bound its port: its socket shows in its namespace.
    deadline = time.monotonic() + 10
    while lab.rx_queue("mon", h.MONITOR_PORT) is None:
        tc.assertLess(time.monotonic(), deadline, "drovane-monitor did not bind")
        time.sleep(0.05)
    d = h.Domain(tc, pinfo=True, pm=False, monitor=False)
    d.start(prefix=lab.exec_prefix("pd"))
    pm = subprocess.run(lab.exec_prefix("pm") + [
        pm_tool, "--to", f"{pd_addr}:{h.PD_PORT}", "--listen", f"{pm_addr}:{h.PM_PORT}",
        "-c", "request", "--expect", "status=up", "--timeout", "15"],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    tc.assertEqual(pm.returncode, 0, pm.stdout + pm.stderr)
    out, _ = monitor.communicate(timeout=15)
    tc.assertEqual(monitor.returncode, 0, out)
    tc.assertIn(b"PD 0 is now up", out)
    return (f"drovane-pm --to {pd_addr}:{h.PD_PORT} --listen {pm_addr}:{h.PM_PORT}: request "
            f"answered (exit 0); drovane-monitor --listen {mon_addr}:{h.MONITOR_PORT} got "
            f"\"{out.decode(errors='replace').strip().splitlines()[-1]}\"")


LOSSES = (1, 10, 50)                               # frame loss, per mille
# Requests per loss and size. Each 5-fragment request of a window comes from a sender of its
# own: a sender keeps a message that lost its END until its next fragment, so at 1 % they hold
# together more than the budget of partial messages (16 MiB, 51 messages of 327515 bytes).
SAMPLES = {1: (400, 150), 10: (400, 300), 50: (400, 150)}
SLOTS = [(plid, chid) for plid in range(16) for chid in range(1, 33)]
ONE_SLOT = (5, 100)
# The kernel keeps the fragments of an IP datagram that lost one for ipfrag_time (30 s), within
# ipfrag_high_thresh (4 MiB) for the whole namespace, and refuses every new fragmented
# datagram once that is full. At 1 % frame loss that happens after about 30 messages of five
# fragments, so the comparison with the physical expectation runs with room for them all.
FRAG_MEMORY = 256 << 20
# Sending waits while the domain's receive queue holds more than this (its buffer is 2 x
# 402042 bytes as the kernel counts), so that every loss is a loss on the wire.
RX_PACE = 300000
SECOND_MESSAGE = b"reassemble ERROR - received a 2nd message from same sender without completing 1st!"
OVER_BUDGET = b"reassemble ERROR - partial messages over their budget"
SHORT_BEGIN_END = b"reassemble ERROR - received a BEGIN-END message shorter than the ELI header"


def paced_send(d, datagrams):
    deadline = time.monotonic() + 10
    while (d.lab.rx_queue("pd", h.PD_PORT) or 0) > RX_PACE:
        if time.monotonic() > deadline:
            d.test.fail("the domain's receive queue did not drain within 10 s")
        d.pump(0.001)
    for g in datagrams:
        d.send(g)


def within(k, n, expected, sigmas=4):
    """Whether k of n lies within `sigmas` binomial standard deviations (and half a count, for
    the steps of a count) of n x expected."""
    return abs(k - n * expected) <= sigmas * math.sqrt(n * expected * (1 - expected)) + 0.5


def release(d, slots):
    """Makes each sender give up the message it holds with a fragment too short to be one;
    the number of messages they held (one line each)."""
    out = len(d.out)
    for plid, chid in slots:
        paced_send(d, [h.fragment(b"", h.BEGIN_END, plid, chid)])
    d.barrier()
    d.settle()
    if d.count_out(SHORT_BEGIN_END, out) != len(slots):
        d.test.fail("not every sender's release was seen")
    return d.count_out(SECOND_MESSAGE, out)


@check("b", "frame loss")
def check_frame_loss(tc, lab):
    d = fresh_domain(tc, lab)
    tc.addCleanup(lab.frame_loss, "pd", 0)
    rcvbuf0 = lab.snmp("pd")["RcvbufErrors"]
    rss0 = peak = d.rss_kib()
    out_start = len(d.out)
    rows, bad, held = [], [], []
    marks = d.open_window()

    def send_requests(kind, n):
        nonlocal peak
        for i in range(n):
            if kind == "1-fragment":
                paced_send(d, fragments(request(24), *ONE_SLOT))
                continue
            paced_send(d, fragments(request(BIG), *SLOTS[i]))
            if i % 16 == 0:
                peak = max(peak, d.rss_kib())

    def five_window(n, per_mille):
        """A window of n 5-fragment requests, each from a sender of its own; afterwards,
        without loss, every sender gives up what it holds, so that no message of this window
        is completed by fragments of the next."""
        nonlocal marks
        send_requests("5-fragment", n)
        got, _, marks = d.close_window(marks)
        counters = lab.loss_counters("pd")
        lab.frame_loss("pd", 0)
        held.append(release(d, SLOTS[:n]))
        lab.frame_loss("pd", per_mille)
        return got, counters

    # First with the kernel's own limits on IP fragments, for the figure only.
    lab.frame_loss("pd", 10)
    n_default = 150
    got_default, _ = five_window(n_default, 10)
    frag_default = lab.frag_memory("pd")
    limits = {k: int(netlab.run("ip", "netns", "exec", lab.ns("pd"), "sysctl", "-n", k))
              for k in ("net.ipv4.ipfrag_high_thresh", "net.ipv4.ipfrag_time")}
    lab.sysctl("pd", "net.ipv4.ipfrag_high_thresh", FRAG_MEMORY)
    rows.append(f"(kernel's fragment limits {limits['net.ipv4.ipfrag_high_thresh'] >> 20} MiB, "
                f"{limits['net.ipv4.ipfrag_time']} s: p=1 % 5-fragment {got_default}/{n_default} "
                f"= {got_default / n_default:.3f}, fragment memory {frag_default >> 10} KiB full; "
                f"from here {FRAG_MEMORY >> 20} MiB)")
    for per_mille in LOSSES:
        p = per_mille / 1000
        lab.frame_loss("pd", per_mille)
        n_one, n_five = SAMPLES[per_mille]
        send_requests("1-fragment", n_one)
        got_one, _, marks = d.close_window(marks)
        got_five, (seen, dropped) = five_window(n_five, per_mille)
        for kind, n, got, frames_each in (("1-fragment", n_one, got_one, FRAMES_ONE),
                                          ("5-fragment", n_five, got_five, FRAMES_FIVE)):
            expected = (1 - p) ** frames_each
            ok = within(got, n, expected)
            rows.append(f"p={p * 100:g} % {kind} ({frames_each} frames): {got}/{n} = "
                        f"{got / n:.3f}, expected {expected:.3f}{'' if ok else ' OUT OF BOUND'}")
            if not ok:
                bad.append(rows[-1])
        rows.append(f"frames dropped {dropped}/{seen} = {dropped / max(seen, 1) * 100:.2f} %, "
                    f"{held[-1]} messages held after")
    lab.frame_loss("pd", 0)
    frag_peak = lab.frag_memory("pd")
    assert_alive(tc, d)
    rcvbuf = lab.snmp("pd")["RcvbufErrors"] - rcvbuf0
    tc.assertEqual(rcvbuf, 0, "receive-buffer overflows spoil the sample: " + "; ".join(rows))
    # The messages that lost a fragment stayed within the budget and were given up at their
    # senders' next fragment; the domain answers as before.
    n = len(d.pm_rx)
    for g in FIVE:
        d.send(g)
    d.wait(lambda: len(d.pm_rx) > n, 5, "an answer after the loss")
    over = d.count_out(OVER_BUDGET, out_start)
    rss1 = d.rss_kib()
    budget_kib = 16 << 10
    tc.assertLessEqual(max(held) * BIG, budget_kib * 1024, "partial messages beyond the budget")
    tc.assertLessEqual(peak - rss0, budget_kib + (8 << 10),
                       f"the domain grew by {peak - rss0} KiB under loss")
    tc.assertEqual(bad, [], "; ".join(rows))
    return ("; ".join(rows) + f"; no wrong answer, no crash; RSS {rss0} KiB, at most {peak} "
            f"under loss, {rss1} after; {over} partial messages discarded over the budget, at "
            f"most {max(held)} held ({max(held) * BIG // 1024} KiB), given up at their senders' "
            f"next fragment; kernel's fragment memory {frag_peak >> 10} KiB at the end")


# The reassembly rules, as each case of fragments of one sender predicts them: a message is
# taken only as its sender built it, its fragments' counters consecutive (or all equal); a
# fragment out of sequence discards the message; a BEGIN or BEGIN-END abandons a message not yet
# complete; a MIDDLE or END without a BEGIN is refused; an END completes the message only when
# the sizes add up to the ELI header's.
TOTAL_MISMATCH = b"reassemble ERROR - Total assembled size does not match expected payload size"
MIDDLE_FIRST = b"reassemble ERROR - MIDDLE received before BEGIN"
END_FIRST = b"reassemble ERROR - END received before BEGIN"
OUT_OF_SEQUENCE = b"reassemble ERROR - fragment counter out of sequence, partial message discarded"
REASSEMBLY_LINES = {"2nd": SECOND_MESSAGE, "total": TOTAL_MISMATCH, "middle first": MIDDLE_FIRST,
                    "end first": END_FIRST, "sequence": OUT_OF_SEQUENCE}
B, M1, M2, M3, E = range(5)
SINGLE, OTHER_END = "single", "other end"
ORDER_CASES = [
    # (name, fragments of the 5-fragment request in the order sent, answers, lines)
    ("BEGIN twice", [B, B, M1, M2, M3, E], 1, {"2nd": 1}),
    ("a MIDDLE twice", [B, M1, M1, M2, M3, E], 0,
     {"sequence": 1, "middle first": 2, "end first": 1}),
    ("END twice", [B, M1, M2, M3, E, E], 1, {"end first": 1}),
    ("the whole message twice", [B, M1, M2, M3, E] * 2, 2, {}),
    # Equal sizes, which the part codes and sizes alone cannot tell apart: the counters do.
    ("two MIDDLEs swapped", [B, M2, M1, M3, E], 0,
     {"sequence": 1, "middle first": 2, "end first": 1}),
    ("END before the last MIDDLE", [B, M1, M2, E, M3], 0, {"sequence": 1, "middle first": 1}),
    ("a MIDDLE before the BEGIN", [M1, B, M2, M3, E], 0,
     {"middle first": 2, "sequence": 1, "end first": 1}),
    ("a 1-fragment request inside", [B, M1, SINGLE, M2, M3, E], 1,
     {"2nd": 1, "middle first": 2, "end first": 1}),
    # A message that lost its END, then the sender's next message that lost all but its END:
    # that END does not follow the first message's counters.
    ("an END lost, then all but the next END", [B, M1, M2, M3, OTHER_END], 0, {"sequence": 1}),
]


def reassembly_lines(out):
    return {k: out.count(v) for k, v in REASSEMBLY_LINES.items() if out.count(v)}


# A record the domain sends to the monitoring tool when it is asked: it leaves the board on the
# same link, and in the same order, as the statuses it sends to the platform manager.
FLUSH = h.single(h.eli(h.UNKNOWN_OPERATION), plid=15, chid=254)
FLUSH_RECORD = re.compile(
    rb"\$4_pdDrovane~Level1/(\d+) (\d+):ELI_In received UNKNOWN_OPERATION error")
# The domain's clock reading at the head of each of its records, of any logger.
STAMP = re.compile(rb"\$4_\w+~Level\d/(\d+) (\d+):")


def flush_statuses(d, local, timeout=10):
    """Returns once every status the domain sent before the last line read on its standard
    output is at the platform manager's socket. A heartbeat's line or a barrier's says that the
    statuses before it were sent, but through a filter they may still be on the wire while the
    line is read. A flush record logged after that line (its stamp says so) left the board after
    them on the same wire, so once it is at the monitoring tool, they are in. The flush is sent
    on the board itself (`local`); it is sent again every 0.2 s, as its record may be lost on
    the way out."""
    d.settle()
    stamps = [(int(m.group(1)), int(m.group(2))) for m in STAMP.finditer(d.out[-8192:])]
    last = max(stamps, default=(0, 0))
    mark = len(d.mon_rx)

    def arrived():
        for i in d.mon_rx[mark:]:
            m = FLUSH_RECORD.match(i.data)
            if m and (int(m.group(1)), int(m.group(2))) > last:
                return True
        return False
    deadline = time.monotonic() + timeout
    while not arrived():
        if time.monotonic() > deadline:
            d.test.fail(f"no flush record at the monitoring tool within {timeout} s")
        local.sendto(FLUSH, (PD, h.PD_PORT))
        end = time.monotonic() + 0.2
        while time.monotonic() < end and not arrived():
            d.pump(end - time.monotonic())
    d.settle()


def send_arriving(d, datagrams, paced=True, timeout=5):
    """Sends the datagrams from the platform manager's host (each paced on its own, or all at
    once after one pace) and waits until as many are in the domain's socket, at most `timeout`
    seconds: how many came. (The barrier and the flush, the board's own datagrams, are sent
    only before or after this, so none of them is counted.)"""
    before = udp_in(d.lab)
    if paced:
        for g in datagrams:
            paced_send(d, [g])
    else:
        paced_send(d, datagrams)
    deadline = time.monotonic() + timeout
    while udp_in(d.lab) < before + len(datagrams) and time.monotonic() < deadline:
        d.pump(0.05)
    return udp_in(d.lab) - before


def case_window(d, datagrams, local, paced=True):
    """Sends the case's datagrams away from a heartbeat (`send_arriving`) and waits for a
    barrier: (answers, output of the case, how many of the datagrams arrived). The window opens
    once the status of the last heartbeat seen is in, and closes once the answers sent before
    the barrier are in. The barrier is sent once, on the board itself (`local`: a datagram over
    the loopback is neither lost, copied nor delayed), so the first barrier line after the
    case's datagrams is its own. A case that lost a datagram waited for it: a heartbeat may
    have come meanwhile, and the caller counts such a case apart."""
    d.clear_of_heartbeat(need=1.5)
    flush_statuses(d, local)
    pm, out = len(d.pm_rx), len(d.out)
    arrived = send_arriving(d, datagrams, paced)
    local.sendto(BARRIER, (PD, h.PD_PORT))
    d.wait(lambda: d.find_out(BARRIER_LINE, out), 10, "barrier line")
    flush_statuses(d, local)
    text = bytes(d.out[out:d.find_out(BARRIER_LINE, out).start()])
    beat = d.count_out(h.container_line(b"alive - sent PD status\n"), out)
    if beat and arrived == len(datagrams):
        d.test.fail("a heartbeat fell into a case")
    wrong = [i.data.hex() for i in d.pm_rx[pm:] if not h.is_status(i.data, 1)]
    if wrong:
        d.test.fail(f"datagrams at the platform manager that are no status up: {wrong}")
    return len(d.pm_rx) - pm, text, arrived


def udp_in(lab):
    return lab.snmp("pd")["InDatagrams"]


@check("c", "duplicates and reordering")
def check_duplicates(tc, lab):
    d = fresh_domain(tc, lab)
    local = lab.udp("pd")
    tc.addCleanup(local.close)
    rcvbuf0 = lab.snmp("pd")["RcvbufErrors"]
    rows, bad = [], []
    # Sent so, from the platform manager's host, each case from a sender of its own.
    for n, (name, order, answers, lines) in enumerate(ORDER_CASES):
        plid, chid = n % 16, 200 + n
        five = fragments(request(BIG), plid, chid)
        # The sender's next message, numbered on from this one.
        other = fragments(h.eli(h.PLATFORM_STATUS_REQUEST, b"\xff" * (BIG - 20)), plid, chid,
                          counter=len(five))
        extra = {SINGLE: fragments(request(24), plid, chid)[0], OTHER_END: other[E]}

        sent = [extra[i] if i in extra else five[i] for i in order]
        got, text, arrived = case_window(d, sent, local)
        seen = reassembly_lines(text)
        ok = got == answers and seen == lines and arrived == len(sent)
        rows.append(f"{name}: {got} answer(s), lines {seen or 'none'}" +
                    ("" if arrived == len(sent) else f", {arrived} of {len(sent)} arrived") +
                    ("" if ok else f" (the rules say {answers}, {lines or 'none'})"))
        if not ok:
            bad.append(rows[-1])
    # Through wirefilter on the domain's link: 30 % of the frames towards it twice, and 5 +- 5
    # ms of delay towards it without keeping the order (the way back stays in order, so that a
    # heartbeat's status comes before its line). The kernel drops copies of IP fragments, so
    # only a datagram of one frame comes twice, and it is a whole message: each datagram that
    # arrives is answered.
    tc.addCleanup(lab.plain, "pd")
    lab.impair("pd", delay_ms=5, jitter_ms=5, dup_percent=30, reorder=True, inbound=True)
    marks = d.open_window()
    in0, out0 = udp_in(lab), len(d.out)
    n_one = 200
    for _ in range(n_one):
        paced_send(d, ONE)
    got, _, marks = d.close_window(marks)
    delivered = udp_in(lab) - in0 - d.count_out(BARRIER_LINE, out0)
    rows.append(f"wirefilter 30 % copies and 5 +- 5 ms out of order in: {n_one} 1-fragment requests "
                f"arrived {delivered} times, answered {got}")
    if got != delivered or delivered <= n_one:
        bad.append(rows[-1] + " (each arrival answered, some twice)")
    # Each request of five fragments from a sender of its own, one at a time: once its five
    # datagrams are in the domain's socket, a barrier shows what became of it. The rules: it is
    # handed back when its fragments came in the order sent, and otherwise refused with at least
    # one line.
    # The hub and the filter are processes of their own: on a busy machine the tap's queue can
    # overflow and a frame is lost on the way. A request that lost one of its 225 frames is not
    # a case of order and is counted apart; most must get through for the check to mean much.
    n_five, answered, refused, unexplained, lost = 40, 0, 0, 0, 0
    odd = []
    for n in range(n_five):
        plid, chid = SLOTS[n]
        five = fragments(request(BIG), plid, chid)
        got, text, arrived = case_window(d, five, local, paced=False)
        if arrived < len(five):
            lost += 1
            continue
        lines = reassembly_lines(text)
        answered += got == 1 and not lines
        refused += got == 0 and bool(lines)
        if not ((got == 1 and not lines) or (got == 0 and lines)):
            unexplained += 1
            odd.append(f"{got} answer(s), lines {lines or 'none'}")
    rows.append(f"{n_five} 5-fragment requests through it: {answered} answered, {refused} refused "
                f"with a line, {unexplained} otherwise{' (' + '; '.join(odd) + ')' if odd else ''}, "
                f"{lost} lost a frame on the link")
    if unexplained or answered + refused + lost != n_five or lost > n_five // 4:
        bad.append(rows[-1])
    assert_alive(tc, d)
    tc.assertEqual(lab.snmp("pd")["RcvbufErrors"] - rcvbuf0, 0,
                   "receive-buffer overflows spoil the cases: " + "; ".join(rows))
    tc.assertEqual(bad, [], "; ".join(rows))
    return "; ".join(rows) + "; nothing else reached the platform manager"


PM_UP = h.single(h.eli(h.PLATFORM_STATUS, h.status_payload(1), pd=0))
PM_PERIOD = 5.0
DELAYS = ((50, 25), (200, 100))   # ms, wirefilter on the platform manager's link
DELAY_SECONDS = 25                # of statuses under each
PARTITION_SECONDS = 15
TIMEOUT_LINE = h.container_line(b"PD Timeout for PD 0\n")
UP_LINE = h.container_line(b"PD 0 is now up\n")


class Manager:
    """The platform manager's status every PM_PERIOD s on its own schedule."""

    def __init__(self, d):
        self.d = d
        self.sent = []
        self.next = time.monotonic()

    def run(self, seconds, until=None, work=None):
        """Sends on schedule for `seconds`, or until `until()` is true; returns its value.
        `work()`, if given, is called at each pass and returns the longest wait it allows."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if until and until():
                return until()
            now = time.monotonic()
            if now >= self.next:
                self.d.send(PM_UP)
                self.sent.append(time.time())
                self.next += PM_PERIOD
            wait = min(self.next, end) - time.monotonic()
            if work:
                wait = min(wait, work())
            self.d.pump(wait)
        return until() if until else None


def stamp(m):
    s = STAMP.match(m.group(0))
    return int(s.group(1)) + int(s.group(2)) / 1e9


def round_trip(d):
    n = len(d.pm_rx)
    t = time.monotonic()
    d.send(ONE[0])
    d.wait(lambda: len(d.pm_rx) > n, 5, "an answer")
    return time.monotonic() - t


@check("d", "delay, jitter, partition")
def check_delay(tc, lab):
    d = fresh_domain(tc, lab)
    tc.addCleanup(lab.plain, "pm")
    tc.addCleanup(lab.partition, "pd", "pm", False)
    pm = Manager(d)
    start = len(d.out)
    pm.run(5, lambda: d.find_out(UP_LINE, start))
    tc.assertTrue(d.find_out(UP_LINE, start), "the platform manager never came up")
    rows = []
    for delay, jitter in DELAYS:
        lab.impair("pm", delay_ms=delay, jitter_ms=jitter)
        rtts = [round_trip(d) for _ in range(3)]
        out = len(d.out)
        pm.run(DELAY_SECONDS)
        timeouts = d.count_out(TIMEOUT_LINE, out)
        rows.append(f"{delay} +- {jitter} ms: round trip {span(rtts)} s, "
                    f"{DELAY_SECONDS // 5} statuses, {timeouts} time-outs")
        tc.assertEqual(timeouts, 0, f"a false time-out: {rows[-1]}")
    # A partition half way between two statuses: the last one through, sent at `last`, has
    # long arrived (in at most 300 ms).
    pm.run(pm.next - time.monotonic() + 0.01)
    last = pm.sent[-1]
    pm.run(PM_PERIOD / 2)
    out = len(d.out)
    lab.partition("pd", "pm", True)
    t0 = time.monotonic()
    m = pm.run(PARTITION_SECONDS, lambda: d.find_out(TIMEOUT_LINE, out))
    tc.assertIsNotNone(m, f"no time-out within {PARTITION_SECONDS} s of partition")
    after_last = stamp(m) - last
    pm.run(PARTITION_SECONDS - (time.monotonic() - t0))
    lab.partition("pd", "pm", False)
    returned = len(pm.sent)
    out = len(d.out)
    m = pm.run(2 * PM_PERIOD, lambda: d.find_out(UP_LINE, out))
    tc.assertIsNotNone(m, "the platform manager's return was not seen")
    # Seen at the first status after the partition: after it was sent, before the second.
    first = pm.sent[returned]
    seen = stamp(m) - first
    tc.assertEqual(len(pm.sent), returned + 1, "the return was seen only at a later status")
    delay, jitter = DELAYS[-1]
    rows.append(f"{PARTITION_SECONDS} s partition: timed out {after_last:.2f} s after the last "
                f"status was sent, back {seen:.2f} s after the first status after it")
    # The last status arrived 100 to 300 ms after it was sent.
    tc.assertTrue(5 + (delay - jitter) / 1000 < after_last <= 11 + (delay + jitter) / 1000 + 0.5,
                  rows[-1])
    tc.assertTrue(0 < seen <= (delay + jitter) / 1000 + 0.5, rows[-1])
    assert_alive(tc, d)
    return "; ".join(rows)


CAP = 1250000             # bytes per second: 10 Mbit/s, both directions of the domain's link
QUEUE = 125000            # the link's queue: 100 ms at the cap
FLOOD_SECONDS = 20
FLOOD_INTERVAL = 0.01     # a 5-fragment message every 10 ms: 33 MB/s offered
# Messages of a domain this one ignores, so that the flood draws no answer.
FLOOD = fragments(h.eli(1, bytes(BIG - 20), domain=3), plid=9, chid=9)


OVERFLOW_LINE = re.compile(rb"pdDrovane: receive queue of UDP [\d.]+:60000 full: (\d+) "
                           rb"datagram\(s\) dropped\n")


def flood(lab, d, pm, seconds, interval):
    """Floods the domain from the accepted network's host for `seconds` while the platform
    manager keeps its schedule; the figures of the flood."""
    acc = lab.udp("acc", rcvbuf=1 << 16)
    d.test.addCleanup(acc.close)
    snmp0, ip0 = lab.snmp("pd"), lab.snmp("pd", "Ip")
    out, mon, pm_start = len(d.out), len(d.mon_rx), len(d.pm_rx)
    sent = [0, 0]    # messages sent, datagrams the sender's kernel refused
    due = [time.monotonic()]

    def work():
        now = time.monotonic()
        while due[0] <= now and sent[0] < seconds / max(interval, 1e-4) + 1:
            for g in FLOOD:
                try:
                    acc.sendto(g, (PD, h.PD_PORT))
                except (BlockingIOError, OSError):
                    sent[1] += 1
            sent[0] += 1
            due[0] += interval
            if interval == 0:
                break
        return max(0.0, due[0] - time.monotonic())
    t0 = time.monotonic()
    pm.run(seconds, work=work)
    elapsed = time.monotonic() - t0
    d.barrier()
    d.settle()
    snmp1, ip1 = lab.snmp("pd"), lab.snmp("pd", "Ip")
    beats = d.heartbeat_lines(mon)
    arrivals = [i.when for i in beats]
    return dict(
        seconds=elapsed, messages=sent[0], refused=sent[1],
        delivered=snmp1["InDatagrams"] - snmp0["InDatagrams"],
        rcvbuf=snmp1["RcvbufErrors"] - snmp0["RcvbufErrors"],
        reasm_fails=ip1["ReasmFails"] - ip0["ReasmFails"],
        gaps=beat_gaps(beats), arrival_gaps=[b - a for a, b in zip(arrivals, arrivals[1:])],
        timeouts=d.count_out(TIMEOUT_LINE, out), ups=d.count_out(UP_LINE, out),
        statuses=len(d.statuses(pm_start)), stderr=d.stderr())


def flood_row(name, f):
    mb = f["delivered"] * h.FRAGMENT_SIZE / f["seconds"] / 1e6
    return (f"{name}: {f['messages']} messages of 5 fragments in {f['seconds']:.0f} s, "
            f"{f['delivered']} datagrams reached the domain ({mb:.1f} MB/s), "
            f"{f['reasm_fails']} IP reassemblies failed; heartbeat {span(f['gaps'])} s apart "
            f"(arriving {span(f['arrival_gaps'])} s apart); RcvbufErrors +{f['rcvbuf']}; "
            f"platform manager timed out {f['timeouts']} times, back up {f['ups']} times")


@check("e", "bandwidth cap and flood")
def check_flood(tc, lab):
    d = fresh_domain(tc, lab)
    tc.addCleanup(lab.plain, "pd")
    pm = Manager(d)
    start = len(d.out)
    pm.run(5, lambda: d.find_out(UP_LINE, start))
    rows = []
    lab.impair("pd", bandwidth=CAP, queue=QUEUE)
    capped = flood(lab, d, pm, FLOOD_SECONDS, FLOOD_INTERVAL)
    rows.append(flood_row(f"capped at {CAP * 8 // 1000000} Mbit/s", capped))
    lab.plain("pd")
    uncapped = flood(lab, d, pm, FLOOD_SECONDS, 0)
    rows.append(flood_row("uncapped", uncapped))
    assert_alive(tc, d)
    # The domain says on standard error how many datagrams its full receive queue cost.
    reported = sum(int(n) for n in OVERFLOW_LINE.findall(d.stderr()))
    rcvbuf = capped["rcvbuf"] + uncapped["rcvbuf"]
    rows.append(f"reported on standard error: {reported} datagrams dropped for a full receive "
                f"queue, against RcvbufErrors +{rcvbuf}")
    if rcvbuf:
        tc.assertGreater(reported, 0, "the receive queue overflowed and nothing said so: "
                         + "; ".join(rows))
    for name, f in (("capped", capped), ("uncapped", uncapped)):
        tc.assertTrue(len(f["gaps"]) >= 2 and all(PERIOD_LOW <= g <= PERIOD_HIGH
                                                  for g in f["gaps"]),
                      f"the heartbeat lost its period under the {name} flood: " + "; ".join(rows))
    return "; ".join(rows)


import reassembly_checks  # noqa: E402 (its check, registered here under its letter)

reassembly_checks.register(sys.modules[__name__])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--only", default="")
    args = parser.parse_args()
    os.environ["DRV_BIN_DIR"] = os.path.abspath(args.build)
    only = set(args.only.split(",")) - {""}
    # A stop by signal goes through the cleanups like any other end.
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda n, _: sys.exit(128 + n))
    netlab.remove_leftovers()
    results = []
    started = time.monotonic()
    for key, name, fn in CHECKS:
        if only and key not in only:
            continue
        tc = Case()
        t0 = time.monotonic()
        # Hosts of its own for each check: the kernel keeps what one check left (fragments
        # waiting to be joined, for 30 s) in the namespaces, not in the domain.
        lab = netlab.Lab()
        try:
            detail = fn(tc, lab)
            result = "pass"
        except Exception as e:  # noqa: BLE001 (every failure is a row of the table)
            result = "FAIL"
            detail = f"{type(e).__name__}: {e}"
            traceback.print_exc()
        finally:
            tc.doCleanups()
            lab.close()
        results.append((f"{key}. {name}", result, time.monotonic() - t0, detail))
        print(f"-- {key}. {name}: {result} ({time.monotonic() - t0:.0f} s)", flush=True)
    print_table(results)
    print(f"network checks: {time.monotonic() - started:.0f} s")
    return 0 if results and all(r[1] == "pass" for r in results) else 1


def print_table(results):
    print()
    print(f"| {'check':<24} | result | time | detail")
    print(f"|{'-' * 26}|--------|------|-------")
    for name, result, seconds, detail in results:
        print(f"| {name:<24} | {result:<6} | {seconds:3.0f} s | {detail}")


if __name__ == "__main__":
    sys.exit(main())
