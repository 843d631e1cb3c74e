"""The example firewall (drovane.nft, written by the build for its deployment) on the board.

Two floods from the foreign host, each met first with the ruleset loaded in the board's
namespace and then, as the control that shows the flood matters, without it:
- first IP fragments alone (of UDP and of another protocol), which fill the kernel's fragment
  memory: the platform manager's 5-fragment requests are answered with the ruleset, and fewer
  without;
- forged ICMP errors about the domain's own flows ("port unreachable", "administratively
  prohibited"): with the ruleset none reaches the board's ICMP layer or the program (no peer
  error on its standard error), every heartbeat and answer arrives; without it they do reach.
The board also runs conntrack (a rule of a table of its own), so that fragments are joined at
prerouting as on a board with a stateful firewall: the ruleset must come before that.

register(network_checks) adds the check under the letter "i".
"""

import os
import re
import socket
import struct
import threading
import time

import netlab

FLOOD_RATE = 1000           # first fragments per second
FLOOD_PROTOCOLS = (17, 253) # UDP, and one the board does not speak: fragments of any kind fill
                            # the same memory
FORGE_RATE = 1000           # ICMP errors per second
WARM_UP_S = 3               # flood before the requests, so that the fragment memory is full
FULL = 3 << 20              # of the 4 MiB a new namespace's kernel keeps for fragments
REQUESTS = 20               # 5-fragment requests of the platform manager per phase
ANSWER_WAIT_S = 1.0         # for each one's answer (about 2 ms when nothing is in the way)
FORGE_WITH_S = 11           # forging with the ruleset: two heartbeats and more
FORGE_WITHOUT_S = 8         # the control: until the program reports the first error
PEER_ERROR = re.compile(rb"unreachable: [^\n]*reported by 10\.77\.2\.9")
UDP_FRAGMENT = 17           # IP protocol of the quoted datagram and of the fragments
ICMP_UNREACH = 3
CODES = (3, 13)             # port unreachable, communication administratively prohibited


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def ip_header(src, dst, payload_len, ident, flags_offset=0, proto=UDP_FRAGMENT):
    head = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + payload_len, ident, flags_offset, 64,
                       proto, 0, socket.inet_aton(src), socket.inet_aton(dst))
    return head[:10] + struct.pack("!H", checksum(head)) + head[12:]


def first_fragment(src, dst, port, ident, proto, mtu=netlab.MTU):
    """The first fragment of a datagram twice its size (UDP to `port`, or another protocol),
    the rest never sent."""
    data = mtu - 20
    udp = struct.pack("!HHHH", 40000, port, 8 + 2 * data, 0) + bytes(data - 8)
    return ip_header(src, dst, data, ident, flags_offset=0x2000, proto=proto) + udp


def icmp_error(code, board, sport, peer, dport, ident):
    """An ICMP "destination unreachable" about a datagram from board:sport to peer:dport."""
    quoted = ip_header(board, peer, 8 + 32, ident) + struct.pack("!HHHH", sport, dport, 40, 0)
    body = struct.pack("!BBHI", ICMP_UNREACH, code, 0, 0) + quoted
    return body[:2] + struct.pack("!H", checksum(body)) + body[4:]


class Paced(threading.Thread):
    """Sends `make(n)` on `sock` to `address` at `rate` a second until stopped, for at most
    `limit` seconds."""

    def __init__(self, sock, address, make, rate, limit):
        super().__init__(daemon=True)
        self.sock, self.address, self.make, self.rate, self.limit = sock, address, make, rate, limit
        self.stopped = threading.Event()
        self.sent = 0
        self.error = None
        self.started = self.ended = time.monotonic()

    def run(self):
        self.started = time.monotonic()
        try:
            while not self.stopped.is_set() and time.monotonic() - self.started < self.limit:
                due = self.started + self.sent / self.rate
                if due > time.monotonic():
                    self.stopped.wait(due - time.monotonic())
                    continue
                self.sock.sendto(self.make(self.sent), self.address)
                self.sent += 1
        except OSError as e:
            self.error = e
        self.ended = time.monotonic()

    def stop(self):
        """The number sent; fails unless they kept the rate until now."""
        self.stopped.set()
        self.join(timeout=5)
        if self.error:
            raise self.error
        kept = self.rate * (self.ended - self.started)
        if self.sent < 0.9 * kept:
            raise AssertionError(f"{self.sent} sent in {self.ended - self.started:.1f} s, "
                                 f"not {self.rate} a second")
        return self.sent


def raw_socket(lab, host, proto):
    with lab.inside(host):
        return socket.socket(socket.AF_INET, socket.SOCK_RAW, proto)


def send_ports(lab, pid, receive_port):
    """The local UDP ports of the domain's sockets but its receive port."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        m = re.match(r"socket:\[(\d+)\]", os.readlink(f"/proc/{pid}/fd/{fd}"))
        if m:
            inodes.add(m.group(1))
    ports = set()
    with lab.inside("pd"), open("/proc/thread-self/net/udp") as f:
        for ln in f.readlines()[1:]:
            fields = ln.split()
            port = int(fields[1].split(":")[1], 16)
            if fields[9] in inodes and port != receive_port:
                ports.add(port)
    return sorted(ports)


def counters(lab):
    """Packets each drop rule of the ruleset dropped: (fragments, receive port, ICMP errors),
    0 for a rule it does not have."""
    out = netlab.run("ip", "netns", "exec", lab.ns("pd"), "nft", "list", "table", "ip", "drovane")
    found = []
    for key in ("frag-off", "udp dport", "icmp type"):
        m = re.search(key + r"[^\n]* counter packets (\d+) bytes \d+ drop", out)
        found.append(int(m.group(1)) if m else 0)
    return tuple(found)


def register(nc):
    h = nc.h
    pd, pm, mon, frn = (netlab.HOSTS[k][0] for k in ("pd", "pm", "mon", "frn"))

    def load(lab, ruleset):
        netlab.run("ip", "netns", "exec", lab.ns("pd"), "nft", "-f", ruleset)

    def unload(lab):
        netlab.run("ip", "netns", "exec", lab.ns("pd"), "nft", "delete", "table", "ip", "drovane",
                   check=False)

    def requests_under_flood(d, lab, tc):
        """(answered of REQUESTS, fragment memory after the warm-up, first fragments sent)."""
        raw = raw_socket(lab, "frn", socket.IPPROTO_RAW)
        tc.addCleanup(raw.close)
        flood = Paced(raw, (pd, 0),
                      lambda n: first_fragment(frn, pd, h.PD_PORT, 1 + n % 65535,
                                               FLOOD_PROTOCOLS[n % 2]),
                      FLOOD_RATE, WARM_UP_S + REQUESTS * ANSWER_WAIT_S + 30)
        tc.addCleanup(flood.stop)
        flood.start()
        # Until the fragment memory is nearly full, or for WARM_UP_S where it does not fill.
        deadline = time.monotonic() + WARM_UP_S
        while time.monotonic() < deadline and lab.frag_memory("pd") < FULL:
            d.pump(min(0.1, deadline - time.monotonic()))
        memory = lab.frag_memory("pd")
        marks = d.open_window()
        for n in range(REQUESTS):
            plid, chid = nc.SLOTS[n]
            before = len(d.statuses())
            for g in nc.fragments(nc.request(nc.BIG), plid, chid):
                d.send(g)
            end = time.monotonic() + ANSWER_WAIT_S
            while time.monotonic() < end and len(d.statuses()) == before:
                d.pump(end - time.monotonic())
        sent = flood.stop()
        answered, _, _ = d.close_window(marks)
        return answered, memory, sent

    def forged_errors(d, lab, tc, seconds, until=None):
        """Forges errors about every flow of the domain from the foreign host for `seconds`
        (or until `until()`), while the platform manager asks for a status every 0.5 s and a
        host of the accepted network once; (requests, forged, ICMP unreachables the board
        took in, the window's answers, heartbeat gaps)."""
        raw = raw_socket(lab, "frn", socket.IPPROTO_ICMP)
        tc.addCleanup(raw.close)
        ports = send_ports(lab, d.pid, h.PD_PORT)
        tc.assertTrue(ports, "the domain has no send socket to forge errors about")
        flows = [(sport, peer, dport) for sport in ports
                 for peer, dport in ((pm, h.PM_PORT), (mon, h.MONITOR_PORT))]

        def make(n):
            sport, peer, dport = flows[n % len(flows)]
            return icmp_error(CODES[n // len(flows) % 2], pd, sport, peer, dport, n & 0xFFFF)
        acc = lab.udp("acc")
        tc.addCleanup(acc.close)
        icmp0 = lab.snmp("pd", "Icmp")["InDestUnreachs"]
        marks = d.open_window()
        mon0 = len(d.mon_rx)
        forger = Paced(raw, (pd, 0), make, FORGE_RATE, seconds + 30)
        tc.addCleanup(forger.stop)
        forger.start()
        for g in nc.ONE:
            acc.sendto(g, (pd, h.PD_PORT))
        asked, due = 0, time.monotonic()
        end = due + seconds
        while time.monotonic() < end and not (until and until()):
            if time.monotonic() >= due:
                d.send(nc.ONE[0])
                asked += 1
                due += 0.5
            d.pump(min(due, end) - time.monotonic())
        forged = forger.stop()
        icmp = lab.snmp("pd", "Icmp")["InDestUnreachs"] - icmp0
        answers, _, _ = d.close_window(marks) if not until else (None, 0, None)
        return asked, forged, icmp, answers, nc.beat_gaps(d.heartbeat_lines(mon0))

    @nc.check("i", "firewall")
    def check_firewall(tc, lab):
        ruleset = os.path.join(os.environ["DRV_BIN_DIR"], "packaging", "configured",
                               "drovane.nft")
        tc.assertTrue(os.path.isfile(ruleset), f"{ruleset} not written by the build")
        # Conntrack in the board's namespace: fragments are then joined at prerouting, -400.
        lab.nft("pd", "table inet drvct {\n chain pre { type filter hook prerouting priority 0;"
                " ct state invalid counter; }\n}\n")
        d = nc.fresh_domain(tc, lab)
        tc.addCleanup(unload, lab)
        rows = []
        load(lab, ruleset)
        with_answered, with_memory, with_sent = requests_under_flood(d, lab, tc)
        rows.append(f"first-fragment flood ({FLOOD_RATE}/s) with the ruleset: {with_answered} of "
                    f"{REQUESTS} 5-fragment requests answered, fragment memory {with_memory} "
                    f"bytes after {WARM_UP_S} s of it")
        out = len(d.out)
        asked, forged, icmp, answers, gaps = forged_errors(d, lab, tc, FORGE_WITH_S)
        reports_with = len(PEER_ERROR.findall(d.stderr()))
        # A datagram of the foreign host to the receive port reaches the program no more: it
        # reports no sender of another host.
        foreign = re.compile(rb"from other hosts, last from " + re.escape(frn.encode()))
        frn_udp = lab.udp("frn")
        tc.addCleanup(frn_udp.close)
        frn_udp.sendto(nc.ONE[0], (pd, h.PD_PORT))
        d.barrier()
        d.settle()
        foreign_with = bool(d.find_out(foreign, out))
        frag_drops, port_drops, icmp_drops = counters(lab)
        rows.append(f"forged ICMP errors ({FORGE_RATE}/s) with the ruleset: {forged} sent, "
                    f"{icmp} reached the board's ICMP, {reports_with} peer errors reported; "
                    f"{answers} answers to {asked} + 1 requests; heartbeats {nc.span(gaps)} s "
                    f"apart; a datagram of the foreign host "
                    f"{'reported by the program' if foreign_with else 'never reached the program'}"
                    f"; the ruleset dropped {frag_drops} fragments, {port_drops} datagrams, "
                    f"{icmp_drops} ICMP errors")

        unload(lab)
        without_answered, without_memory, _ = requests_under_flood(d, lab, tc)
        rows.append(f"the same flood without it: {without_answered} of {REQUESTS} answered, "
                    f"fragment memory {without_memory} bytes")
        out = len(d.out)
        err0 = len(PEER_ERROR.findall(d.stderr()))
        _, forged_without, icmp_without, _, _ = forged_errors(
            d, lab, tc, FORGE_WITHOUT_S, lambda: len(PEER_ERROR.findall(d.stderr())) > err0)
        reports_without = len(PEER_ERROR.findall(d.stderr())) - err0
        frn_udp.sendto(nc.ONE[0], (pd, h.PD_PORT))
        d.barrier()
        d.settle()
        foreign_without = bool(d.find_out(foreign, out))
        rows.append(f"without it: forged errors {forged_without} sent, {icmp_without} reached the "
                    f"board's ICMP, {reports_without} peer error report(s); the foreign "
                    f"datagram {'reported' if foreign_without else 'not reported'}")
        nc.assert_alive(tc, d)
        detail = "; ".join(rows)

        tc.assertEqual(with_answered, REQUESTS, detail)
        tc.assertEqual(with_memory, 0, detail)
        tc.assertGreater(frag_drops, with_sent // 2, detail)
        tc.assertEqual((icmp, reports_with), (0, 0), detail)
        tc.assertEqual(answers, asked + 1, detail)
        tc.assertTrue(len(gaps) >= 1 and all(nc.PERIOD_LOW <= g <= nc.PERIOD_HIGH for g in gaps),
                      "heartbeats lost their period under forged errors: " + detail)
        tc.assertFalse(foreign_with, detail)
        # The controls: without the ruleset the same floods reach the board and the program.
        tc.assertLess(without_answered, REQUESTS, "the flood cost nothing even without the "
                      "ruleset, so the check shows nothing: " + detail)
        tc.assertGreater(icmp_without, 0, detail)
        tc.assertGreater(reports_without, 0, detail)
        tc.assertTrue(foreign_without, detail)
        return detail
