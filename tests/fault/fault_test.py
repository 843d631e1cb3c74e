"""Fault tests of the whole pdDrovane: peers missing or unreachable, a platform manager on another
host, the receive buffer overrun, a damaged PINFO file, allocations that fail at start-up. Each case runs alone in a private network namespace
(tests/netns_run.sh) and drives pdDrovane through the system tests' harness (read only).
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "system"))
import drovane_harness as h  # noqa: E402

HEARTBEAT = re.compile(h.container_line(b"alive - sent PD status\n"))
PROPERTY = b'Drovane_main__START__received: property PINFOFile = "Drovane.dat"\n'
STATE = b"$3_Drovane/Drovane_main_Instance:"


def udp_counters():
    """The Udp row of /proc/net/snmp of this network namespace, by field name."""
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    return dict(zip(rows[0][1:], map(int, rows[1][1:])))


def rx_queue(port):
    """Bytes waiting in the receive queue of the UDP socket bound to `port`, or None."""
    with open("/proc/net/udp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port:
                return int(fields[4].split(":")[1], 16)
    return None


def module_lines(out):
    """Standard output without the container lines and the real-time fallback lines: those come
    from other threads and may fall between two lines of the module. Likewise the lines of
    standard error ("pdDrovane: ..."), which the harness reads with standard output."""
    return b"".join(line for line in h.without_rt_fallback(out.splitlines(keepends=True))
                    if not line.startswith((b"$4_", b"pdDrovane: ")))


def wait_module(d, pattern, timeout=10):
    pattern = re.compile(pattern)
    return d.wait(lambda: pattern.search(module_lines(d.out)), timeout,
                  f"module output {pattern.pattern[-300:]!r}")


def invalid(key, name):
    return (b"Drovane_main__START__received: invalid PINFO file.\n  key  = " + key +
            b" (should be 'PINFO')\n  file = " + name + b" (should be 'Drovane.dat')\n")


def value_line(ref, data1):
    return (b"Drovane_main__START__received: pinfoValue.refNo = " + ref + b" data[1] = " +
            data1 + b"\n")


WARNING_8 = re.compile(rb"-?\d+ seconds, -?\d+ nanoseconds:0:WARNING:cpu:pdDrovane:"
                       rb"read_myPINFOFile error code 8\n")


# qemu-user's translation of the kernel's error record loses the address of who answered.
PEER_ERROR = re.compile(rb"pdDrovane: 127\.0\.0\.1:(60001|60421) unreachable: ([a-z ]+)"
                        rb"(?:, reported by 127\.0\.0\.1)" + (b"?" if h.emulator() else b"") +
                        rb"(?: \((\d+) errors since the last report\))?\n")
OVERFLOW = re.compile(rb"pdDrovane: kernel dropped (\d+) datagram\(s\) for UDP 0\.0\.0\.0:60000 "
                      rb"before they were read \([a-z ,]+\)\n")


class FaultTest(h.DomainTest):

    def error_file(self):
        """A file for standard error, kept apart from standard output."""
        err = tempfile.TemporaryFile()
        self.addCleanup(err.close)
        return err

    @staticmethod
    def read_all(err):
        err.seek(0)
        return err.read()

    def wait_states(self, d, *states):
        """Waits for the module's state lines, in this order, on the monitoring port."""
        start = 0
        for state in states:
            item = d.wait_mon(lambda data, s=state: data == STATE + s, start=start,
                              what=f"state {state!r}")
            start = d.mon_rx.index(item) + 1

    def assert_answers(self, d, timeout=2.0):
        """A local status request is answered within `timeout` seconds."""
        before = len(d.pm_rx)
        t0 = time.monotonic()
        d.send(h.single(h.eli(h.PLATFORM_STATUS_REQUEST, pd=0)))
        d.wait(lambda: any(h.is_status(i.data, 1) for i in d.pm_rx[before:]), timeout,
               "answer to a status request")
        return time.monotonic() - t0


class NoPeers(FaultTest):

    def test_heartbeat_and_module_go_on_with_nobody_listening(self):
        before = udp_counters()
        d = self.domain(pinfo=True, pm=False, monitor=False).start()
        first = d.wait_out(HEARTBEAT)
        d.wait_out(HEARTBEAT, timeout=15, start=first.end())
        wait_module(d, re.escape(value_line(b"1234", b"2.3") + b"Reading the ASCII content...\n" +
                                 value_line(b"1234", b"2.3")))
        after = udp_counters()
        self.assertTrue(d.alive())
        # Three start-up statuses and two heartbeats to 60001, and every container line to
        # 60421, all to ports nobody holds: the kernel counts them, and pdDrovane's standard
        # output says nothing of it (standard error does: PeersAway).
        self.assertGreaterEqual(after["NoPorts"] - before["NoPorts"], 5, (before, after))
        self.assertEqual(d.count_out(b"sendto failed"), 0, d.out.decode(errors="replace"))
        self.assertEqual(d.count_out(b"is now up"), 0)


class PeersAway(FaultTest):
    """The peers' ports are held by nobody, or their host says there is no way to them."""

    def reports(self, err):
        """{port: [(reason, count), ...]} of the peer lines on standard error so far."""
        found = {}
        for m in PEER_ERROR.finditer(self.read_all(err)):
            found.setdefault(int(m.group(1)), []).append(
                (m.group(2).decode(), int(m.group(3) or 1)))
        return found

    def run_without_peers(self, reason):
        err = self.error_file()
        d = self.domain(pinfo=True, pm=False, monitor=False).start(stderr=err)
        first = d.wait_out(HEARTBEAT)
        d.wait_out(HEARTBEAT, timeout=15, start=first.end())
        # Down, up and two heartbeats: the platform manager's four statuses, all counted once
        # the second heartbeat's answer, more than a second after the first report, is in.
        d.wait(lambda: sum(n for _, n in self.reports(err).get(h.PM_PORT, [])) >= 4, 5,
               "the second heartbeat's status reported on standard error")
        d.stop()
        text = self.read_all(err)
        reports = self.reports(err)
        self.assertEqual(PEER_ERROR.sub(b"", text), b"", "every line names a peer")
        for port in (h.PM_PORT, h.MONITOR_PORT):
            # The first at once, alone; each later one with what came since the one before.
            self.assertEqual(reports[port][0], (reason, 1), reports)
            self.assertEqual({r for r, _ in reports[port]}, {reason}, reports)
        self.assertEqual(sum(n for _, n in reports[h.PM_PORT]), 4, reports)
        # Standard output is as it always was: no line of these, no failed send.
        self.assertEqual(d.count_out(b"pdDrovane:"), 0, d.out.decode(errors="replace"))
        self.assertEqual(d.count_out(b"sendto failed"), 0)
        self.assertEqual(d.count_out(b"is now up"), 0)
        return d

    def test_ports_nobody_holds_are_named_with_the_hosts_answer(self):
        self.run_without_peers("port unreachable")

    def test_no_route_is_named_with_the_answer(self):
        # A reject rule on this host stands in for the router that knows no way: the answer
        # comes back as the ICMP message, as from anywhere on the path.
        if not shutil.which("nft"):
            self.skipTest("nft is missing")
        rule = [["nft", "add", "table", "inet", "drvfault"],
                ["nft", "add", "chain", "inet", "drvfault", "in",
                 "{ type filter hook input priority 0; }"],
                ["nft", "add", "rule", "inet", "drvfault", "in", "udp", "dport",
                 "{ 60001, 60421 }", "reject", "with", "icmp", "type", "net-unreachable"]]
        for step in rule:
            run = subprocess.run(step, capture_output=True, text=True, timeout=20)
            if run.returncode != 0:
                self.skipTest(f"cannot add the reject rule: {run.stderr.strip()}")
        self.addCleanup(subprocess.run, ["nft", "delete", "table", "inet", "drvfault"],
                        capture_output=True, timeout=20)
        self.run_without_peers("network unreachable")


class ForeignHost(FaultTest):
    """A second namespace plays another host (the harness's OtherHost)."""

    def setUp(self):
        self.other = h.OtherHost(self, "drvfault")

    def flood_from_other_host(self, datagrams, seconds):
        """Sends the datagrams round and round from the other host for `seconds`."""
        code = ("import socket,sys,time\n"
                "s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                "ds=[bytes.fromhex(x) for x in sys.argv[3:]]\n"
                "end=time.monotonic()+float(sys.argv[1]); n=0\n"
                "while time.monotonic()<end:\n"
                "    s.sendto(ds[n % len(ds)], (sys.argv[2], 60000)); n+=1\n"
                "print(n, flush=True)\n")
        return self.other.python(code, seconds, self.other.NEAR_ADDRESS,
                                 *[x.hex() for x in datagrams], stdout=subprocess.PIPE)

    def test_platform_manager_on_another_host_is_not_heard(self):
        d = self.domain(pinfo=True).start()
        d.wait_up()
        # The window below lasts about 3.5 s and counts heartbeats: it must not straddle one.
        d.clear_of_heartbeat(need=4.5)
        start, pm_start = len(d.out), len(d.pm_rx)
        up = h.single(h.eli(h.PLATFORM_STATUS, h.status_payload(1), pd=0))
        request = h.single(h.eli(h.PLATFORM_STATUS_REQUEST, pd=0))
        own_down = h.single(h.eli(h.PLATFORM_STATUS, h.status_payload(0), pd=1))
        t0 = time.monotonic()
        flood = self.flood_from_other_host([up, request, own_down], 3.0)
        self.addCleanup(flood.kill)
        # Meanwhile this host is still answered at once.
        latency = self.assert_answers(d)
        out, _ = flood.communicate(timeout=30)
        sent = int(out.split()[0])
        d.barrier()
        d.settle()
        elapsed = time.monotonic() - t0
        print(f"other host sent {sent} datagrams in 3 s; local answer after {latency:.3f} s",
              flush=True)
        self.assertGreater(sent, 1000)
        self.assertEqual(d.count_out(b"is now up", start), 0,
                         "a status from another host brought the platform manager up")
        replies = d.pm_rx[pm_start:]
        beats = self.heartbeats_between(d, start)
        self.assertEqual(len(replies), 1 + beats, "only the local request is answered")
        self.assertTrue(all(h.is_status(r.data, 1) for r in replies),
                        "this domain was marked down from another host")
        # The drops are summed up, not told one by one.
        reports = d.count_out(re.compile(rb"(?i)drop[^\n]*198\.19\.255\.254"), start)
        self.assertGreaterEqual(reports, 1)
        self.assertLessEqual(reports, int(elapsed) + 2)
        # The same status from this host is heard.
        d.send(up)
        d.wait_out(h.container_line(b"PD 0 is now up\n"), start=start)


class ReceiveBuffer(FaultTest):

    def overrun(self, d):
        """Overruns the receive buffer of the running domain `d` with one burst; returns the
        number of datagrams the kernel dropped, once the backlog is gone and handled."""
        before = udp_counters()
        # Stopped, pdDrovane reads nothing: the burst must overrun its receive buffer. Whole
        # messages of the largest single size, of a domain that is ignored, and requests.
        big = h.single(h.eli(1, b"\0" * 65483, domain=3))
        request = h.single(h.eli(h.PLATFORM_STATUS_REQUEST, pd=0))
        os.kill(d.proc.pid, signal.SIGSTOP)
        try:
            for i in range(400):
                d.send(big)
                d.send(request)
        finally:
            os.kill(d.proc.pid, signal.SIGCONT)
        after = udp_counters()
        print(f"receive buffer errors during the burst: "
              f"{after['RcvbufErrors'] - before['RcvbufErrors']}", flush=True)
        self.assertGreater(after["RcvbufErrors"], before["RcvbufErrors"], (before, after))
        # Anything sent before the backlog is gone could be dropped in its turn.
        d.wait(lambda: rx_queue(h.PD_PORT) == 0, 10, "the receive queue drained")
        d.barrier()
        return after["RcvbufErrors"] - before["RcvbufErrors"]

    def test_overrun_buffer_recovers_and_answers(self):
        d = self.domain(pinfo=True).start()
        d.wait_up()
        self.wait_states(d, b"READY", b"RUNNING")
        start, pm_start = len(d.out), len(d.pm_rx)
        self.overrun(d)
        latency = self.assert_answers(d)
        d.settle()
        answered = sum(1 for i in d.pm_rx[pm_start:] if h.is_status(i.data, 1))
        print(f"{answered} statuses after the burst of 400 requests; next answer after "
              f"{latency:.3f} s", flush=True)
        self.assertLess(answered, 400 + 1 + self.heartbeats_between(d, start),
                        "nothing was lost: the buffer was never full")
        self.assertTrue(d.alive())
        d.wait_out(HEARTBEAT, timeout=10, start=start)

    def test_overrun_drops_are_reported_on_standard_error(self):
        if h.emulator():
            self.skipTest("qemu-user gives no count of a socket's dropped datagrams "
                          "(it refuses SO_RXQ_OVFL)")
        err = self.error_file()
        d = self.domain(pinfo=True).start(stderr=err)
        d.wait_up()
        self.wait_states(d, b"READY", b"RUNNING")
        dropped = self.overrun(d)

        # Every datagram the kernel dropped, the last ones at most a second after the report
        # before; nothing on standard output.
        def reported():
            return sum(int(n) for n in OVERFLOW.findall(self.read_all(err)))
        d.wait(lambda: reported() >= dropped, 5, f"{dropped} drops reported")
        d.settle()
        print(f"reported on standard error: {reported()} dropped datagrams in "
              f"{len(OVERFLOW.findall(self.read_all(err)))} line(s)", flush=True)
        self.assertEqual(reported(), dropped)
        self.assertEqual(OVERFLOW.sub(b"", self.read_all(err)), b"")
        self.assertEqual(d.count_out(b"pdDrovane:"), 0)


class Pinfo(FaultTest):
    """The deployed file was damaged between deployment and start: cut short, or replaced."""

    def run_with(self, content, report):
        """Starts with the file cut to `content` bytes (None: a directory in its place) and
        waits for `report` (regex bytes) right after the property line, then READY, RUNNING."""
        d = self.domain(pinfo=None)
        path = os.path.join(d.workdir, h.PINFO_RELATIVE)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if content is None:
            os.mkdir(path)
        else:
            with open(path, "wb") as f:
                f.write(h.generated_pinfo())
            os.truncate(path, content)
        d.start()
        wait_module(d, re.escape(PROPERTY) + report)
        self.wait_states(d, b"READY", b"RUNNING")
        self.assertTrue(d.alive())
        return d

    def test_missing_file(self):
        d = self.domain(pinfo=None).start()
        d.wait_out(h.container_line(
            b"FAILED TO OPEN PINFO FILE: DeployedPinfo/Drovane/Drovane.dat\n"))
        wait_module(d, re.escape(PROPERTY) + WARNING_8.pattern + re.escape(invalid(b"", b"")))
        self.wait_states(d, b"READY", b"RUNNING")

    def test_empty_file(self):
        d = self.run_with(0, WARNING_8.pattern + re.escape(invalid(b"", b"")))
        self.assertEqual(d.count_out(b"FAILED TO OPEN"), 0)

    def test_cut_inside_the_header(self):
        # "PINFO\0Drov": a short read is a success, so no warning; the name is cut.
        d = self.run_with(10, re.escape(invalid(b"PINFO", b"Drov")))
        self.assertEqual(d.count_out(b"read_myPINFOFile error code"), 0)

    def test_cut_inside_the_binary_content(self):
        # refNo, the time stamp, current_size and element 0 are there; element 1 reads as zero,
        # and no text follows, so the text scan changes nothing.
        self.run_with(40, re.escape(
            b"Drovane_main__START__received: reading PINFO from 'Drovane.dat', ver = 1.200\n"
            b"Reading the binary content...\n" + value_line(b"1234", b"0") +
            b"Reading the ASCII content...\n" + value_line(b"1234", b"0")))

    def test_cut_inside_the_text_content(self):
        # The text stops inside its third number: what the scan keeps is the module's choice,
        # but the binary line is whole and exactly two value lines are printed.
        d = self.run_with(100, re.escape(
            b"Drovane_main__START__received: reading PINFO from 'Drovane.dat', ver = 1.200\n"
            b"Reading the binary content...\n" + value_line(b"1234", b"2.3") +
            b"Reading the ASCII content...\n") +
            rb"Drovane_main__START__received: pinfoValue\.refNo = -?\d+ data\[1\] = \S+\n")
        self.assertEqual(d.count_out(b"pinfoValue.refNo = "), 2)

    def test_directory_in_place_of_the_file(self):
        # Either the open or the read fails; both end in the invalid-file report.
        d = self.run_with(None, rb"(?:" + WARNING_8.pattern + rb")?" +
                          re.escape(invalid(b"", b"")))
        self.assertEqual(d.count_out(b"Reading the binary content"), 0)


# The program's own end when an allocation fails: the line that names what could not be had,
# and status 1. A thread that could not be started ends the start with status 3.
NO_MEMORY = 1
NOT_UP = 3
CANNOT_ALLOCATE = re.compile(rb"(?:Start-up failed|fragment|reassemble): cannot allocate [^\n]+\n")
START_UP_FAILED = re.compile(rb"Start-up failed: [^\n]+\n")


class Limits(FaultTest):
    """Start-up that runs out of memory ends with a line that names what it could not allocate
    and a documented exit status, or it works around the shortage and runs; it never crashes."""

    def preload(self):
        """The malloc that fails on a schedule (tests/doubles), for LD_PRELOAD."""
        path = os.environ.get("DRV_MALLOC_FAILING_PRELOAD")
        if not path or not os.path.exists(path):
            self.skipTest("DRV_MALLOC_FAILING_PRELOAD not set: not built, or a sanitizer build, "
                          "whose runtime takes over malloc and must be loaded first")
        return path

    def start_settled(self, env):
        """Starts a domain with `env` and returns it with its exit status once it has ended, or
        with None once it runs: its heartbeat is out and it has answered a request."""
        d = self.domain(pinfo=True)
        d.start(env=env)
        d.wait(lambda: not d.alive() or (HEARTBEAT.search(d.out) and len(d.pm_rx) >= 3), 20,
               "an end or a heartbeat")
        if d.alive():
            before = len(d.pm_rx)
            d.send(h.single(h.eli(h.PLATFORM_STATUS_REQUEST, pd=0)))
            d.wait(lambda: not d.alive() or any(h.is_status(i.data, 1) for i in d.pm_rx[before:]),
                   10, "an end or an answer")
        if d.alive():
            return d, None
        status = d.proc.wait(timeout=10)
        while not d.eof:
            d.pump(0.2)
        return d, status

    def test_every_second_allocation_failing_ends_the_start_with_its_line_and_status_1(self):
        d, status = self.start_settled({"LD_PRELOAD": self.preload(),
                                        "DRV_MALLOC_FAIL_EVERY": "2"})
        text = bytes(d.out).decode(errors="replace")
        self.assertEqual(status, NO_MEMORY, text)
        self.assertRegex(d.out, CANNOT_ALLOCATE)

    def test_each_failing_allocation_of_the_start_ends_it_clearly_or_is_survived(self):
        preload = self.preload()
        outcomes = []
        # The first allocations of the process: the libraries' own, the queues of start-up and
        # the datagrams of its first statuses.
        for k in range(1, 17):
            with self.subTest(failing=k):
                d, status = self.start_settled({"LD_PRELOAD": preload,
                                                "DRV_MALLOC_FAIL_AT": str(k)})
                try:
                    text = bytes(d.out).decode(errors="replace")
                    outcomes.append(status)
                    if status == NO_MEMORY:
                        self.assertRegex(d.out, CANNOT_ALLOCATE, text)
                    elif status is not None:
                        self.assertEqual(status, NOT_UP, text)
                        self.assertRegex(d.out, START_UP_FAILED, text)
                finally:
                    # Frees the ports for the next run.
                    d.stop()
                    for sock in (d.pm, d.mon):
                        sock.close()
        print(f"exit statuses by failing allocation: {outcomes}", flush=True)
        self.assertIn(NO_MEMORY, outcomes, "no allocation of start-up was made to fail")
        self.assertIn(None, outcomes, "no failing allocation was survived")


if __name__ == "__main__":
    unittest.main()
