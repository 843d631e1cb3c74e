"""The wire tools: the Wireshark dissector on live captures of pdDrovane and on fuzzed datagrams,
recording and replay in drovane-pm, and the filters and formats of drovane-monitor."""

import calendar
import json
import os
import random
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import drovane_harness as h
import wire_pcap as w
from test_tools import Proc

PAYLOAD = h.PAYLOAD_SIZE


def tool_or_skip(name):
    path = shutil.which(name)
    if path:
        return path
    if os.geteuid() == 0:
        raise AssertionError(f"{name} is not installed (scripts/test installs it as root)")
    raise unittest.SkipTest(f"{name} is not installed (run scripts/test as root to install it)")


def scratch(test, prefix):
    """A temporary folder that the test's cleanup removes."""
    path = tempfile.mkdtemp(prefix=prefix)
    test.addCleanup(shutil.rmtree, path, True)
    return path


class Capture:
    """dumpcap on the loopback interface of this namespace, bounded in time, into a pcap file.

    dumpcap writes to a pipe packet by packet, so the stream shows what has been captured: a
    probe datagram to the discard port, sent until it shows, marks the capture as running at
    the start and as complete up to that point at the end.
    """

    def __init__(self, test, path, seconds=120):
        self.test, self.path, self.data = test, path, bytearray()
        # A 64 MiB buffer: bursts of full-size fragments are not dropped.
        self.p = subprocess.Popen([tool_or_skip("dumpcap"), "-i", "lo", "-B", "64", "-P", "-q",
                                   "-w", "-", "-a", f"duration:{seconds}"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        test.addCleanup(self.stop)
        self.probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        test.addCleanup(self.probe.close)
        self.sync(b"start")

    def sync(self, tag):
        """Sends the probe `tag` until the capture shows it; bounded."""
        probe = b"drv-capture-sync " + tag
        deadline = time.monotonic() + 20
        while not any(p == probe for _, _, _, p in w.parse_pcap(bytes(self.data))):
            if time.monotonic() > deadline or self.p.poll() is not None:
                err = self.p.stderr.read() if self.p.poll() is not None else b""
                message = f"dumpcap captured no probe ({tag!r}): {err.decode(errors='replace')}"
                if os.geteuid() != 0:
                    raise unittest.SkipTest(message)
                raise AssertionError(message)
            self.probe.sendto(probe, (h.LOCALHOST, 9))
            self.read(0.1)

    def read(self, timeout):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.p.stdout], [], [], left)[0]:
                return
            chunk = os.read(self.p.stdout.fileno(), 1 << 20)
            if not chunk:
                return
            self.data += chunk

    def finish(self):
        """Waits until everything sent so far is captured, stops, and writes the file."""
        self.sync(b"end")
        self.stop()
        with open(self.path, "wb") as f:
            f.write(self.data)

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGINT)
            rest = self.p.stdout.read()
            self.data += rest
        self.p.wait(timeout=20)
        self.p.stdout.close()
        self.p.stderr.close()


def utc_text(seconds, nanoseconds):
    """An absolute time as tshark prints it with TZ=UTC."""
    return time.strftime("%b %e, %Y %H:%M:%S", time.gmtime(seconds)) + f".{nanoseconds:09d} UTC"


def three_fragments(plid=3, chid=7, counter=500, tail=77):
    size = 2 * PAYLOAD + tail
    message = h.eli(h.PLATFORM_STATUS_REQUEST, bytes(range(256)) * 600, pd=0)[:size]
    message = message[:12] + struct.pack(">I", size - 20) + message[16:]
    return message, [
        h.fragment(message[:PAYLOAD], h.BEGIN, plid, chid, counter),
        h.fragment(message[PAYLOAD:2 * PAYLOAD], h.MIDDLE, plid, chid, counter + 1),
        h.fragment(message[2 * PAYLOAD:], h.END, plid, chid, counter + 2)]


ELI_FIELDS = ["drovane.eli.mark", "drovane.eli.version", "drovane.eli.domain",
              "drovane.eli.logical_platform", "drovane.eli.id", "drovane.eli.payload_size",
              "drovane.eli.sequence_number"]


class DissectedCapture(h.DomainTest):
    """One capture of a running domain, dissected; each case checks one part of it."""

    def test_live_capture_dissected(self):
        work = scratch(self, "drv-wire-")
        path = os.path.join(work, "live.pcap")
        cap = Capture(self, path)
        d = self.domain(pinfo=True).start()
        d.wait_up()
        d.wait_mon(lambda g: g.endswith(b":RUNNING"), what="RUNNING line")
        d.clear_of_heartbeat(need=4)
        replies = len(d.pm_rx)
        d.send(h.single(h.eli(h.PLATFORM_STATUS_REQUEST, pd=0), counter=40))
        d.wait_pm(replies + 1, what="reply to the status request")
        message, frags = three_fragments()
        for g in frags:
            d.send(g)
        d.wait_pm(replies + 2, what="reply to the three-fragment request")
        rejected = [h.fragment(b"\0" * 30, h.END, plid=2, chid=9, counter=9),
                    h.single(h.eli(h.PLATFORM_STATUS, h.status_payload(1), mark=0x1234)),
                    b"\x31\x01"]
        for g in rejected:
            d.send(g)
        d.barrier()
        d.settle()
        cap.finish()
        stdout = d.out.decode(errors="replace")
        beats = self.heartbeats_between(d, 0)

        with self.subTest("start-up statuses, heartbeat and reply"):
            rows = w.tshark_fields(path, ["drovane.counter", "drovane.plid", "drovane.chanid",
                                          "drovane.part", "drovane.status",
                                          "drovane.deployment_id"] + ELI_FIELDS,
                                   "udp.dstport == 60001")
            self.assertEqual(len(rows), len(d.pm_rx), rows)
            # Counter, status; then the fixed fields of every status pdDrovane sends.
            self.assertEqual([(r[0], r[4]) for r in rows[:3]], [("0", "0"), ("1", "1"), ("2", "1")])
            fixed = ["1", "1", "3", "0x44525631", "0xec0a", "2", "2", "1", "1", "8", "0"]
            for r in rows:
                self.assertEqual(r[1:4] + r[5:], fixed, r)
            # The two replies come after the start-up and any heartbeats in between.
            self.assertEqual(len(rows), 2 + beats + 2)
            self.assertEqual([r[0] for r in rows], [str(i) for i in range(len(rows))])

        with self.subTest("status request and the reassembled message"):
            rows = w.tshark_fields(path, ["frame.number", "drovane.part", "drovane.counter",
                                          "drovane.reassembled_in", "drovane.fragment",
                                          "drovane.reassembled_length"] + ELI_FIELDS,
                                   "udp.dstport == 60000 && drovane.plid == 3", two_pass=True)
            self.assertEqual([r[1:3] for r in rows], [["0", "500"], ["1", "501"], ["2", "502"]])
            begin, middle, end = (r[0] for r in rows)
            self.assertEqual([rows[0][3], rows[1][3], rows[2][3]], [end, end, ""])
            self.assertEqual(rows[2][4:6], [f"{begin},{middle},{end}", str(len(message))])
            # The END shows the header of the whole message (the BEGIN shows it too).
            header = ["0xec0a", "2", "2", "0", "2", str(len(message) - 20), "0"]
            self.assertEqual(rows[2][6:], header)
            self.assertEqual(rows[0][6:], header)
            rows = w.tshark_fields(path, ["drovane.counter"] + ELI_FIELDS,
                                   "udp.dstport == 60000 && drovane.counter == 40")
            self.assertEqual(rows, [["40", "0xec0a", "2", "2", "0", "2", "0", "0"]])

        with self.subTest("rejected fragments"):
            rows = w.tshark_fields(path, ["drovane.expert.out_of_order", "drovane.expert.no_mark",
                                          "drovane.expert.short_datagram", "_ws.expert.message",
                                          "drovane.domain_log"],
                                   "udp.dstport == 60000 && !icmp && _ws.expert")
            # The barrier is a MIDDLE without a BEGIN too.
            self.assertEqual(len(rows), 4, rows)
            end, nomark, short, barrier = rows
            self.assertIn("END without a BEGIN", end[3])
            self.assertIn("without the ECOA mark", nomark[3])
            self.assertIn("MIDDLE without a BEGIN", barrier[3])
            self.assertNotEqual(end[0], "")
            self.assertNotEqual(nomark[1], "")
            self.assertNotEqual(short[2], "")
            # Each names the line that pdDrovane logs for it, and pdDrovane did log it.
            for r in rows:
                self.assertIn(r[4] + "\n", stdout)

        with self.subTest("log lines"):
            rows = w.tshark_fields(path, ["frame.time_epoch", "drovane_log.kind", "drovane_log.tag",
                                          "drovane_log.source", "drovane_log.seconds",
                                          "drovane_log.nanoseconds", "drovane_log.time",
                                          "drovane_log.line", "udp.payload"],
                                   "udp.dstport == 60421")
            # Datagrams that two threads send at the same moment may be captured in one order
            # and received in the other: each row is paired with the datagram it carries.
            self.assertEqual(sorted(r[8] for r in rows),
                             sorted(item.data.hex() for item in d.mon_rx))
            kinds = {"$3_": "state", "$4_": "container", "$5_": "module"}
            for r in rows:
                text = bytes.fromhex(r[8]).decode(errors="replace")
                self.assertEqual(r[1], kinds.get(text[:3], "other"), text)
                if r[1] == "state":
                    self.assertEqual(r[4:7], ["", "", ""], r)
                    continue
                m = re.match(r"\$[45]_([^~]*)~[^/]*/(\d+) (\d+):", text)
                self.assertTrue(m, text)
                sec, nsec = int(m.group(2)), int(m.group(3))
                self.assertEqual(r[2:7], [text[:3], m.group(1), str(sec), str(nsec),
                                          utc_text(sec, nsec)])
                # Stamped by the domain from the same wall clock that stamped the capture.
                self.assertLess(abs(float(r[0]) - (sec + nsec / 1e9)), 2.0, r)
            self.assertLessEqual({"state", "container"}, {r[1] for r in rows})
            self.assertIn("$3_Drovane/Drovane_main_Instance:RUNNING", [r[7] for r in rows])

        with self.subTest("first pass and later passes agree"):
            fields = ["frame.number", "drovane.part", "drovane.fragment", "drovane.status",
                      "drovane.reassembled_length", "_ws.expert.message",
                      "drovane.domain_log"] + ELI_FIELDS
            once = w.tshark_fields(path, fields, "drovane")
            twice = w.tshark_fields(path, fields, "drovane", two_pass=True)
            self.assertEqual(once, twice)


def refusals():
    """(datagram, expert fields it gets) for each way the domain's reassembly refuses one."""
    P = PAYLOAD

    def frag(part, content, chid=9):
        return h.fragment(content, part, plid=2, chid=chid, counter=7)

    def header(size, mark=0xEC0A, domain=2):
        return h.eli(9, b"", pd=0, domain=domain, payload_size=size, mark=mark)

    def begin(size):
        return frag(h.BEGIN, (header(size) + bytes(P))[:P])

    full = bytes(P)
    return [
        (b"\x31", ["short_datagram"]),
        (frag(h.END, b"abc"), ["out_of_order"]),
        (frag(h.MIDDLE, full), ["out_of_order"]),
        (frag(h.BEGIN, header(0)[:19]), ["short_header"]),
        (frag(h.BEGIN_END, b"\xec\x0a" + bytes(8)), ["short_header"]),
        (frag(h.BEGIN, (header(2 * P, mark=0xEC0B) + full)[:P]), ["no_mark"]),
        (frag(h.BEGIN_END, header(0, mark=0)), ["no_mark"]),
        (frag(h.BEGIN, header(2 * P) + bytes(80)), ["not_full"]),
        (begin(0xFFFFFFFF), ["too_large"]),
        (begin(5 * P - 19), ["too_large"]),
        (begin(100), ["size_mismatch"]),
        (frag(h.BEGIN_END, header(P) + bytes(P - 20)), ["too_large"]),
        (frag(h.BEGIN_END, header(8) + bytes(7)), ["size_mismatch"]),
        (begin(2 * P + 10 - 20), []),
        (begin(2 * P + 10 - 20), ["second_message"]),
        (frag(h.MIDDLE, bytes(100)), ["not_full"]),
        (frag(h.END, bytes(10)), ["size_mismatch"]),
        (begin(P + 5 - 20), []),
        (frag(h.MIDDLE, full), ["size_mismatch"]),
        (begin(2 * P + 10 - 20), []),
        # A whole message of domain 7, which the domain ignores without a line.
        (frag(h.BEGIN_END, header(0, domain=7)), ["second_message"]),
        (begin(2 * P + 10 - 20), []),
        (frag(h.MIDDLE, full), []),
        (frag(h.END, bytes(11)), ["size_mismatch"]),
        # Another sender's fragments do not disturb this one's.
        (begin(P + 3 - 20), []),
        (frag(h.END, bytes(3), chid=10), ["out_of_order"]),
        (frag(h.END, bytes(3)), []),
    ]


class DissectedRefusals(h.DomainTest):
    def test_every_refusal_warned_as_the_domain_logs_it(self):
        work = scratch(self, "drv-wire-")
        path = os.path.join(work, "refusals.pcap")
        cap = Capture(self, path)
        d = self.domain().start()
        d.wait_up()
        start = len(d.out)
        # The domain's receive buffer holds a few full-size datagrams: after each, wait until
        # it is handled. The barrier is a refused MIDDLE of a sender of its own.
        cases = []
        for g, want in refusals():
            d.send(g)
            cases.append((g, want))
            if len(g) == h.FRAGMENT_SIZE:
                d.barrier()
                cases.append((b"barrier", ["out_of_order"]))
        d.barrier()
        # Standard output goes through the domain's writer thread: a line may reach the pipe
        # after the barrier's line that a later datagram caused, so wait for all of them.
        expected = sum(len(want) for _, want in cases) + 1
        d.wait(lambda: len(re.findall(rb"reassemble ERROR[^\n]*", bytes(d.out[start:])))
               >= expected, 10, f"{expected} reassembly lines")
        cap.finish()
        logged = re.findall(rb"reassemble ERROR[^\n]*", bytes(d.out[start:]))
        experts = ["drovane.expert." + e for e in
                   ("short_datagram", "out_of_order", "second_message", "no_mark", "short_header",
                    "not_full", "too_large", "size_mismatch")]
        rows = w.tshark_fields(path, ["drovane.domain_log"] + experts,
                               "udp.dstport == 60000 && !icmp", two_pass=True)
        self.assertEqual(len(rows), len(cases) + 1)   # and the barrier
        for (g, want), r in zip(cases, rows):
            got = [e.split(".")[-1] for e, v in zip(experts, r[1:]) if v]
            self.assertEqual(sorted(got), sorted(want), g[:24].hex())
        # In order, the lines the dissector names are the lines pdDrovane logged.
        named = [line for r in rows for line in r[0].split(",") if line]
        self.assertEqual(named, [line.decode() for line in logged])
        self.assertEqual(len(named), sum(len(want) for _, want in cases) + 1)


def fuzz_datagrams(seed, count):
    """Datagrams from the seed corpus of the datagram fuzz target, then seeded mutations."""
    corpus = os.path.join(os.environ.get("DRV_SOURCE_DIR", "../.."), "fuzz", "corpus",
                          "fuzz_datagrams")
    seeds = []
    for name in sorted(os.listdir(corpus)):
        with open(os.path.join(corpus, name), "rb") as f:
            data = f.read()
        pos = 0
        while pos + 2 <= len(data):
            n = struct.unpack(">H", data[pos:pos + 2])[0]
            seeds.append(data[pos + 2:pos + 2 + n])
            pos += 2 + n
    rng = random.Random(seed)
    out = list(seeds)
    while len(out) < count:
        g = bytearray(rng.choice(seeds))
        for _ in range(rng.randint(1, 4)):
            op = rng.randrange(5)
            if op == 0 and g:
                g[rng.randrange(min(len(g), 40))] = rng.randrange(256)
            elif op == 1:
                del g[rng.randint(0, len(g)):]
            elif op == 2 and g:
                g[0] = (g[0] & 0xCF) | rng.choice((0x00, 0x10, 0x20, 0x30))
            elif op == 3 and len(g) >= 20:
                g[16:20] = struct.pack(">I", rng.choice((0, 8, 65483, 65503, 131006,
                                                         0xFFFFFFFF, rng.randrange(1 << 32))))
            else:
                g += bytes(rng.randrange(256) for _ in range(rng.randint(0, 30)))
        out.append(bytes(g[:65507]))
    return out


class FuzzedDatagrams(unittest.TestCase):
    def test_fuzz_corpus_datagrams_dissect_without_lua_error(self):
        work = scratch(self, "drv-fuzz-")
        path = os.path.join(work, "fuzz.pcap")
        rng = random.Random(13)
        datagrams = fuzz_datagrams(13, 600)
        # Log-port datagrams: random bytes behind real and broken tags and stamps.
        for _ in range(100):
            head = rng.choice([b"$3_", b"$4_pdDrovane~Level1/", b"$5_x~INFO/-", b"$4_~/", b""])
            datagrams.append(head + bytes(rng.randrange(256) for _ in range(rng.randint(0, 40))))
        datagrams += [b"", b"$4_pdDrovane~Level1/99999999999 1:x", b"$4_a~b/1 1000000000:x"]
        records = []
        for i, g in enumerate(datagrams):
            port = 60421 if i >= 600 else rng.choice((60000, 60000, 60001))
            records.append((1700000000 + i / 100, 40000, port, g))
        w.write_pcap(path, records)
        for two_pass in (False, True):
            with self.subTest(two_pass=two_pass):
                # tshark_fields fails on any Lua error; every datagram is dissected by ours.
                rows = w.tshark_fields(path, ["frame.number", "drovane.part", "drovane_log.kind",
                                              "_ws.malformed", "drovane_log.expert.bad_time",
                                              "drovane_log.time"], two_pass=two_pass)
                self.assertEqual(len(rows), len(datagrams))
                for r, g, (_, _, port, _) in zip(rows, datagrams, records):
                    self.assertEqual(r[3], "", r)   # nothing thrown past the dissector
                    # UDP hands no empty payload on to a dissector.
                    if port == 60421 and g:
                        self.assertNotEqual(r[2], "", r)
                    elif len(g) >= 4:
                        self.assertEqual(r[1], str(g[0] >> 4 & 3), r)
                # Stamps beyond 32 bits or a second are warned about, not shown as a time.
                self.assertEqual([r[4] != "" for r in rows[-2:]], [True, True])
                self.assertEqual([r[5] for r in rows[-2:]], ["", ""])


class DissectorPorts(unittest.TestCase):
    def test_ports_follow_the_preferences(self):
        work = scratch(self, "drv-ports-")
        path = os.path.join(work, "session.pcap")
        # A request and its answer on other ports, as drovane-pm records them.
        pd = h.udp_socket(61000, "127.0.0.2")
        self.addCleanup(pd.close)
        pm = Proc(self, [h.program("DRV_PM", "tools", "drovane-pm"), "--silent", "--to",
                         "127.0.0.2:61000", "--listen", "127.0.0.3:61001", "--record", path,
                         "-c", "request"], stdin=subprocess.PIPE)
        select.select([pd], [], [], 10)
        pd.recv(70000)
        pd.sendto(h.expected_status_datagram(3, 1), ("127.0.0.3", 61001))
        pm.wait_line(b"recv PLATFORM_STATUS")
        pm.command("quit")
        self.assertEqual(pm.p.wait(timeout=10), 0)
        # And a log line to a monitoring tool on another port.
        log = os.path.join(work, "log.pcap")
        w.write_pcap(log, [(1700000000, 40000, 61421, b"$3_Drovane/Drovane_main_Instance:READY")])
        with open(path, "ab") as f, open(log, "rb") as g:
            f.write(g.read()[24:])
        fields = ["ip.src", "ip.dst", "udp.dstport", "drovane.eli.id", "drovane_log.kind"]
        ports = ["-o", "drovane.domain_port:61000", "-o", "drovane.manager_port:61001", "-o",
                 "drovane.log_port:61421"]
        cases = [
            ([], [["127.0.0.3", "127.0.0.2", "61000", "", ""],
                  ["127.0.0.2", "127.0.0.3", "61001", "", ""],
                  ["127.0.0.1", "127.0.0.1", "61421", "", ""]]),
            (ports, [["127.0.0.3", "127.0.0.2", "61000", "2", ""],
                     ["127.0.0.2", "127.0.0.3", "61001", "1", ""],
                     ["127.0.0.1", "127.0.0.1", "61421", "", "state"]]),
        ]
        for extra, expected in cases:
            with self.subTest(extra=extra):
                self.assertEqual(w.tshark_fields(path, fields, extra=extra), expected)


def readme_wire_format():
    """(the example datagram, the request, [(dissector field, value in the example)]) of the
    wire-format guide's section "One datagram"."""
    source = os.environ.get("DRV_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..",
                                                              "..")
    with open(os.path.join(source, "docs", "wire-format.md"), encoding="utf-8") as f:
        text = f.read()
    section = text.split("\n## One datagram\n", 1)[1].split("\n## ", 1)[0]
    block = section.split("```\n", 2)[1]
    example = bytes.fromhex("".join(re.split(r"\s{2,}", ln)[0] for ln in block.splitlines()))
    request = bytes.fromhex(re.search(r"sends\s+`([0-9a-f ]+)`", section).group(1))
    rows = re.findall(r"^\|[^|\n]+\|[^|\n]+\| ([^|\n]+) \| `(drovane\.[a-z_.]+)` \|$", section,
                      re.M)
    return example, request, [(field, value) for value, field in rows]


class WireFormatExample(h.DomainTest):
    def test_readme_example_is_what_the_domain_sends_and_the_dissector_names(self):
        example, request, fields = readme_wire_format()
        self.assertEqual(len(fields), 14, fields)
        d = self.domain().start()
        d.wait_up()
        d.clear_of_heartbeat(need=3)
        replies = len(d.pm_rx)
        self.assertEqual(replies, 3)   # the start-up statuses, counters 0 to 2
        d.send(h.single(h.eli(h.PLATFORM_STATUS_REQUEST, pd=0)))
        answer = d.wait_pm(replies + 1, what="the answer")[-1].data
        self.assertEqual(answer.hex(" "), example.hex(" "))
        work = scratch(self, "drv-format-")
        path = os.path.join(work, "example.pcap")
        w.write_pcap(path, [(1700000000, 40000, h.PM_PORT, example)])
        names = [name for name, _ in fields]
        self.assertEqual(w.tshark_fields(path, names), [[value for _, value in fields]])
        # The request, as drovane-pm sends it.
        pd = h.udp_socket(61000)
        self.addCleanup(pd.close)
        run = subprocess.run(h.emulator() + [h.program("DRV_PM", "tools", "drovane-pm"),
                                             "--silent", "--to", "127.0.0.1:61000", "--listen",
                                             "127.0.0.1:61001", "-c",
                                             "request", "-c", "quit"], stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=20)
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(pd.recv(70000).hex(" "), request.hex(" "))


def recorded(path):
    """(sent to 60000, received on 60001) of a drovane-pm recording: whole datagrams, and the
    ELI messages of the received ones (their fragment counters differ between sessions)."""
    sent, received = [], []
    for _, sport, dport, payload in w.read_pcap(path):
        if dport == h.PD_PORT:
            sent.append(payload)
        elif dport == h.PM_PORT:
            received.append(payload[4:])
    return sent, received


class RecordAndReplay(h.DomainTest):
    def session(self, pm_args, expect_lines):
        """Runs drovane-pm against a fresh pdDrovane; the texts of pdDrovane's log lines other
        than heartbeats, and the number of heartbeats, while it ran."""
        d = self.domain(pm=False).start()
        d.wait_up()
        d.wait_mon(lambda g: g.endswith(b":RUNNING"), what="RUNNING line")
        d.clear_of_heartbeat(need=4)
        start = len(d.out)
        pm = Proc(self, [h.program("DRV_PM", "tools", "drovane-pm")] + pm_args)
        for line in expect_lines:
            d.wait_out(h.container_line(line), 10, start)
        deadline = time.monotonic() + 10
        # A replay's closing note may come after both answers: it is waited for too, so that
        # the stop does not cut it off.
        closing = b"note: replay done" if "--replay" in pm_args else b""
        while (pm.out.count(b"recv PLATFORM_STATUS from PD 1 status 1 (up)") < 2
               or closing not in pm.out):
            left = deadline - time.monotonic()
            if left <= 0:
                self.fail(f"drovane-pm did not receive two answers: {pm.out!r}")
            pm.read(min(left, 0.5))
        pm.p.send_signal(signal.SIGTERM)
        self.assertEqual(pm.p.wait(timeout=10), 0)
        d.settle()
        d.stop()
        for sock in (d.mon, d.tx):
            sock.close()   # free the ports for the next session
        text = bytes(d.out[start:])
        lines = [re.sub(rb"^\$4_pdDrovane~Level1/\d+ \d+:", b"", ln)
                 for ln in text.splitlines(keepends=True)]
        return [ln for ln in lines if b"alive - sent PD status" not in ln], pm.out

    def test_recorded_session_replays_with_the_same_answers(self):
        work = scratch(self, "drv-replay-")
        first, second = os.path.join(work, "first.pcap"), os.path.join(work, "second.pcap")
        expect = [b"PD 0 is now up\n", b"ELI_In received an unhandled message type\n",
                  b"ELI_In received UNKNOWN_OPERATION error\n"]
        lines1, out1 = self.session(["--period", "30", "--record", first, "-c", "request",
                                     "-c", "pull", "-c", "id 9", "-c", "id 3"], expect)
        lines2, out2 = self.session(["--silent", "--replay", first, "--replay-speed", "2",
                                     "--record", second], expect)
        self.assertIn(b"note: replaying 5 datagrams to port 60000", out2)
        self.assertIn(b"note: replay done, 5 datagrams", out2)
        self.assertEqual(lines1, lines2)
        sent1, received1 = recorded(first)
        sent2, received2 = recorded(second)
        self.assertEqual(len(sent1), 5)
        self.assertEqual(sent2, sent1)   # byte for byte, counters included
        # Both answers (to the status and to the request), the same in both sessions.
        self.assertEqual(len(received1), 2, received1)
        self.assertEqual(received2, received1)
        # The recordings open in the dissector, and their time stamps keep the session's order.
        rows = w.tshark_fields(first, ["udp.dstport", "drovane.eli.id", "drovane.counter"])
        self.assertEqual([r[:2] for r in rows if r[0] == "60000"],
                         [["60000", "1"], ["60000", "2"], ["60000", "4"], ["60000", "9"],
                          ["60000", "3"]])
        times = [t for t, _, _, _ in w.read_pcap(first)]
        self.assertEqual(times, sorted(times))

    def test_replay_keeps_spacing_and_refuses_bad_files(self):
        work = scratch(self, "drv-replay-")
        pd = h.udp_socket(h.PD_PORT)
        self.addCleanup(pd.close)
        gaps = [0.0, 0.6, 1.2]
        records = [(1700000000 + t, 60001, 60000, h.single(h.eli(9, pd=0), counter=i))
                   for i, t in enumerate(gaps)] + [(1700000000.1, 60000, 60001, b"not replayed")]
        records.sort()
        path = os.path.join(work, "spaced.pcap")
        for speed, scale, linktype in (("1", 1.0, w.LINKTYPE_RAW),
                                       ("3", 1 / 3, w.LINKTYPE_ETHERNET)):
            w.write_pcap(path, records, linktype)
            with self.subTest(speed=speed, linktype=linktype):
                pm = Proc(self, [h.program("DRV_PM", "tools", "drovane-pm"), "--silent",
                                 "--replay", path, "--replay-speed", speed])
                got = []
                deadline = time.monotonic() + 15
                while len(got) < 3 and time.monotonic() < deadline:
                    select.select([pd], [], [], 0.5)
                    try:
                        got.append((time.monotonic(), pd.recv(70000)))
                    except BlockingIOError:
                        pass
                self.assertEqual([g for _, g in got],
                                 [h.single(h.eli(9, pd=0), counter=i) for i in range(3)])
                # One-sided with a margin: never early, and not a second late.
                for (t, _), gap in zip(got, gaps):
                    offset = t - got[0][0]
                    self.assertGreaterEqual(offset, gap * scale - 0.05, (offset, gap))
                    self.assertLess(offset, gap * scale + 1.0, (offset, gap))
                pm.wait_line(b"note: replay done, 3 datagrams")
                pm.kill()
        with open(os.path.join(work, "bad.pcap"), "wb") as f:
            f.write(b"\x0a\x0d\x0d\x0a" + bytes(40))
        for args, message in (([os.path.join(work, "bad.pcap")], b"pcapng is not read"),
                              ([os.path.join(work, "missing.pcap")], b"cannot open"),
                              ([path, "--replay-speed", "0"], b"--replay-speed wants")):
            with self.subTest(args=args[-1]):
                run = subprocess.run(h.emulator() + [h.program("DRV_PM", "tools", "drovane-pm"),
                                                     "--replay"] + args,
                                     capture_output=True, timeout=20, stdin=subprocess.DEVNULL)
                self.assertNotEqual(run.returncode, 0)
                self.assertIn(message, run.stderr)


    def test_replay_sends_what_went_to_the_port_of_to(self):
        work = scratch(self, "drv-replay-")
        pd = h.udp_socket(61000, "127.0.0.2")
        self.addCleanup(pd.close)
        to_domain = [h.single(h.eli(9, pd=0), counter=i) for i in range(2)]
        records = [(1700000000.0, 61001, 61000, to_domain[0]),
                   (1700000000.1, 60001, 60000, b"to the default port: not replayed"),
                   (1700000000.2, 61000, 61001, b"from the domain: not replayed"),
                   (1700000000.3, 5555, 61000, to_domain[1])]
        path = os.path.join(work, "ports.pcap")
        w.write_pcap(path, records)
        pm = Proc(self, [h.program("DRV_PM", "tools", "drovane-pm"), "--silent", "--replay", path,
                         "--replay-speed", "10", "--to", "127.0.0.2:61000", "--listen",
                         "127.0.0.3:61001", "-c", "quit"])
        self.assertEqual(pm.p.wait(timeout=20), 0)
        pm.read(0)
        self.assertIn(b"note: replaying 2 datagrams to port 61000", pm.out)
        got = []
        while select.select([pd], [], [], 0)[0]:
            got.append(pd.recvfrom(70000))
        self.assertEqual(got, [(g, ("127.0.0.3", 61001)) for g in to_domain])

    def test_quit_waits_for_the_replay_to_end(self):
        work = scratch(self, "drv-replay-")
        pd = h.udp_socket(h.PD_PORT)
        self.addCleanup(pd.close)
        sent = [h.single(h.eli(9, pd=0), counter=i) for i in range(3)]
        path = os.path.join(work, "three.pcap")
        w.write_pcap(path, [(1700000000 + 0.4 * i, 60001, 60000, g) for i, g in enumerate(sent)],
                     w.LINKTYPE_RAW)
        pm_program = h.program("DRV_PM", "tools", "drovane-pm")
        for how, args, stdin in (("standard input", [], b"quit\n"),
                                 ("-c", ["-c", "quit"], b""),
                                 ("--expect", ["-c", "request", "--expect", "status"], None)):
            with self.subTest(how):
                answered = []

                def answer_requests(run_for):
                    """Receives for `run_for` s at most, answering each request with a status."""
                    deadline = time.monotonic() + run_for
                    while run.poll() is None and time.monotonic() < deadline:
                        select.select([pd], [], [], 0.2)
                        try:
                            g = pd.recv(70000)
                        except BlockingIOError:
                            continue
                        got.append(g)
                        if (h.decode(g)["eli"] or {}).get("id") == h.PLATFORM_STATUS_REQUEST:
                            pd.sendto(h.single(h.eli(h.PLATFORM_STATUS, h.status_payload(1),
                                                     pd=1), plid=1),
                                      (h.LOCALHOST, h.PM_PORT))
                            answered.append(g)

                got = []
                run = subprocess.Popen(h.emulator() + [pm_program, "--silent", "--replay", path] +
                                       args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE)
                self.addCleanup(lambda p=run: p.poll() is None and p.kill())
                if stdin is not None:
                    run.stdin.write(stdin)
                    run.stdin.flush()   # left open: the end of input is not what stops it
                answer_requests(20)
                # What it sent before it ended is in the socket by now (loopback): take it, so
                # that a datagram read too late is neither missed here nor counted by the next case.
                while True:
                    try:
                        got.append(pd.recv(70000))
                    except BlockingIOError:
                        break
                out, err = run.communicate(timeout=10)
                self.assertEqual(run.returncode, 0, (out, err))
                replayed = [g for g in got if g in sent]
                self.assertEqual(replayed, sent, out)
                lines = out.split(b"\n")
                done = lines.index(b"note: replay done, 3 datagrams")
                self.assertEqual(lines[-2:], [b"drovane-pm: stopped", b""])
                self.assertLess(done, len(lines) - 2)
                if how == "--expect":
                    self.assertEqual(len(answered), 1)
                    # The answer settles the wait at once; the exit still waits for the replay.
                    self.assertLess(lines.index(next(ln for ln in lines if ln.startswith(
                        b"recv PLATFORM_STATUS"))), done)


class MonitorOptions(unittest.TestCase):
    DATAGRAMS = [
        b"$3_Drovane/Drovane_main_Instance:READY",
        b"$4_pdDrovane~Level1/1766318000 123456789:alive - sent PD status\n",
        b"$5_pdDrovane~WARNING/-1 5:say \"hi\"\\\n",
        b"$4_GENERIC~Level1/12 3:two\nlines\x07",
        b"plain text",
    ]

    def run_monitor(self, args, last=b"plain text"):
        """The monitor's lines for DATAGRAMS and then `last`, a datagram that passes the filters
        of `args`: once it is shown, all before it have been seen. Its own line is left out."""
        mon = Proc(self, [h.program("DRV_MONITOR", "tools", "drovane-monitor")] + list(args))
        mon.wait_line(b"listening on 127.0.0.1:60421")
        tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(tx.close)
        for g in self.DATAGRAMS + [last]:
            tx.sendto(g, (h.LOCALHOST, h.MONITOR_PORT))
        mark = last.replace(b"\n", b"")[-8:]
        mon.wait_line(mark)
        mon.kill()
        lines = mon.out.split(b"\n")[1:]
        return lines[:[i for i, ln in enumerate(lines) if mark in ln][-1]]

    def test_filters_time_and_json(self):
        os.environ["TZ"] = "UTC"   # inherited by the monitor: --time shows local time
        self.addCleanup(os.environ.pop, "TZ")
        cases = [
            (["--kind", "state,module,other"], b"last one",
             [b"state     $3_Drovane/Drovane_main_Instance:READY",
              b"module    $5_pdDrovane~WARNING/-1 5:say \"hi\"\\", b"other     plain text"]),
            (["--kind", "other", "--grep", "text|x"], b"last text",
             [b"other     plain text"]),
            (["--grep", r"Level1/\d+ 3:|alive"], b"$4_x~Level1/1 3:last",
             [b"container $4_pdDrovane~Level1/1766318000 123456789:alive - sent PD status",
              b"container $4_GENERIC~Level1/12 3:two\\nlines\\x07"]),
            (["--time", "--kind", "state,container,module"], b"$3_x:last",
             [b"state                                $3_Drovane/Drovane_main_Instance:READY",
              b"container 2025-12-21 11:53:20.123456 $4_pdDrovane~Level1/1766318000 123456789:"
              b"alive - sent PD status",
              b"module    2106-02-07 06:28:15.000000 $5_pdDrovane~WARNING/-1 5:say \"hi\"\\",
              b"container 1970-01-01 00:00:12.000000 $4_GENERIC~Level1/12 3:two\\nlines\\x07"]),
        ]
        for args, last, expected in cases:
            with self.subTest(args=args):
                self.assertEqual(self.run_monitor(args, last), expected)

        with self.subTest("json"):
            before = time.time()
            objects = [json.loads(ln) for ln in self.run_monitor(["--json", "--time"], b"last one")]
            after = time.time()
            for o, g in zip(objects, self.DATAGRAMS):
                self.assertEqual(o.pop("raw").encode("latin-1"), g)
                self.assertArrival(o.pop("received"), before, after)
            nulls = dict(source=None, level=None, seconds=None, nanoseconds=None, time=None)
            self.assertEqual(objects, [
                dict(nulls, kind="state", tag="$3_", text="Drovane/Drovane_main_Instance:READY"),
                dict(kind="container", tag="$4_", source="pdDrovane", level="Level1",
                     seconds=1766318000, nanoseconds=123456789, time="2025-12-21 11:53:20.123456",
                     text="alive - sent PD status"),
                dict(kind="module", tag="$5_", source="pdDrovane", level="WARNING",
                     seconds=4294967295, nanoseconds=5, time="2106-02-07 06:28:15.000000",
                     text="say \"hi\"\\"),
                dict(kind="container", tag="$4_", source="GENERIC", level="Level1", seconds=12,
                     nanoseconds=3, time="1970-01-01 00:00:12.000000", text="two\nlines\x07"),
                dict(nulls, kind="other", tag=None, text="plain text"),
            ])

    def assertArrival(self, text, before, after):
        """`text` is a UTC time of this host's clock between `before` and `after`."""
        self.assertRegex(text, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")
        when = calendar.timegm(time.strptime(text[:19], "%Y-%m-%dT%H:%M:%S")) + float(text[19:-1])
        # The clock reads of the two programs differ by less than a microsecond's rounding.
        self.assertGreaterEqual(when, before - 1e-6)
        self.assertLessEqual(when, after + 1e-6)

    def test_json_is_valid_utf8_json_for_any_bytes(self):
        rng = random.Random(18)
        crafted = [
            # (datagram, its text)
            (b"$5_pdDrovane~INFO/1 2:caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\n",
             "caf\u00e9 \u20ac \U0001f600"),
            # Stray continuation, lone lead bytes, overlong forms, a surrogate, beyond U+10FFFF,
            # a sequence cut short: each ill-formed part one U+FFFD.
            (b"$4_x~L/3 4:\x80|\xc0\xaf|\xe0\x80\xaf|\xed\xa0\x80|\xf4\x90\x80\x80|\xe2\x82|"
             b"\xf5\xff\n\n", None),
            (b"$3_\x00\x1f\x7f\"\\\t\r\n", "\x00\x1f\x7f\"\\\t\r"),
            (b"\xc3\xa9\xc3", "\u00e9\ufffd"),
            (b"", ""),
        ]
        pieces = [lambda: bytes([rng.randrange(256)]),
                  lambda: bytes([rng.randrange(0x20, 0x7f)]),
                  lambda: chr(rng.choice([rng.randrange(0x80, 0xd800),
                                          rng.randrange(0xe000, 0x110000)])).encode(),
                  lambda: chr(rng.randrange(0x800, 0xd800)).encode()[:rng.randrange(1, 3)]]
        randoms = [b"x" + b"".join(rng.choice(pieces)() for _ in range(rng.randrange(40)))
                   for _ in range(300)]
        datagrams = [g for g, _ in crafted] + randoms
        mon = subprocess.Popen(h.emulator() + [h.program("DRV_MONITOR", "tools",
                                                         "drovane-monitor"),
                                               "--json", "--count", str(len(datagrams))],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
        self.addCleanup(lambda: mon.poll() is None and mon.kill())
        # Where it listens goes to standard error: standard output is only records.
        first, deadline = b"", time.monotonic() + 10
        while not first.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([mon.stderr], [], [], left)[0]:
                self.fail(f"no line on standard error within 10 s: {first!r}")
            chunk = os.read(mon.stderr.fileno(), 4096)
            self.assertTrue(chunk, "the monitor ended before it listened")
            first += chunk
        self.assertEqual(first, b"drovane-monitor: listening on 127.0.0.1:60421\n")
        before = time.time()
        tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(tx.close)
        for g in datagrams:
            tx.sendto(g, (h.LOCALHOST, h.MONITOR_PORT))
        out, err = mon.communicate(timeout=30)   # --count: it ends by itself
        after = time.time()
        self.assertEqual(mon.returncode, 0, err)
        self.assertEqual(err, b"")
        # Every line of standard output is one record, as a JSON-lines reader takes it.
        read = subprocess.run([sys.executable, "-m", "json.tool", "--json-lines", "--compact"],
                              input=out, capture_output=True, timeout=30)
        self.assertEqual(read.returncode, 0, read.stderr)
        self.assertEqual(len(read.stdout.split(b"\n")) - 1, len(datagrams))
        lines = out.split(b"\n")
        self.assertEqual(lines[-1], b"")
        self.assertEqual(len(lines) - 1, len(datagrams))
        for line, g, i in zip(lines, datagrams, range(len(datagrams))):
            with self.subTest(datagram=g):
                # Strictly: UTF-8 throughout, no raw control character in a string.
                o = json.loads(line.decode("utf-8", errors="strict"), strict=True)
                self.assertEqual(o["raw"].encode("latin-1"), g)
                self.assertArrival(o["received"], before, after)
                body = g[len(o["tag"] or ""):]
                body = body[body.index(b":") + 1:] if o["seconds"] is not None else body
                text = body[:-1] if body.endswith(b"\n") else body
                # Python's decoder replaces the same maximal ill-formed parts.
                self.assertEqual(o["text"], text.decode("utf-8", errors="replace"))
                if i < len(crafted) and crafted[i][1] is not None:
                    self.assertEqual(o["text"], crafted[i][1])
        self.assertEqual(json.loads(lines[1])["text"],
                         "\ufffd|\ufffd\ufffd|\ufffd\ufffd\ufffd|\ufffd\ufffd\ufffd|"
                         "\ufffd\ufffd\ufffd\ufffd|\ufffd|\ufffd\ufffd\n")

    def test_count_ends_after_that_many_shown_lines(self):
        for args, expected in (
                (["--json", "--kind", "state", "--count", "2"],
                 [b'"text":"Drovane/Drovane_main_Instance:READY"', b'"text":"second"']),
                (["--grep", "text", "--count", "1"], [b"other     plain text"])):
            with self.subTest(args=args):
                mon = Proc(self, [h.program("DRV_MONITOR", "tools", "drovane-monitor")] + args)
                mon.wait_line(b"listening on 127.0.0.1:60421")
                tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                self.addCleanup(tx.close)
                for g in self.DATAGRAMS + [b"$3_second", b"$3_third", b"more text"]:
                    tx.sendto(g, (h.LOCALHOST, h.MONITOR_PORT))
                self.assertEqual(mon.p.wait(timeout=20), 0)
                mon.read(0)
                lines = mon.out.split(b"\n")[1:]
                self.assertEqual(lines[-1], b"")
                self.assertEqual(len(lines) - 1, len(expected), lines)
                for line, part in zip(lines, expected):
                    self.assertIn(part, line)
                mon.kill()

    def test_bad_options_refused(self):
        for args in (["--kind", "states"], ["--kind", ""], ["--grep", "("], ["--grep"],
                     ["--count", "0"], ["--count", "-1"], ["--count", "2x"], ["--count"]):
            with self.subTest(args=args):
                run = subprocess.run(h.emulator() + [h.program("DRV_MONITOR", "tools",
                                                               "drovane-monitor")] + args,
                                     capture_output=True, timeout=20, stdin=subprocess.DEVNULL)
                self.assertEqual(run.returncode, 2, run)


if __name__ == "__main__":
    unittest.main()
