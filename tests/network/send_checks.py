"""The domain's sends across hosts: what a slow link, forged ICMP errors and a switched-off host
cost them. Registered in network_checks.py (checks f, g and h), whose helpers they use.

f. The monitoring workstation behind a link of 8 kbit/s (an HTB class of the board's link that
   queues what it cannot send yet) while a local process floods the domain with rejected
   fragments, one log record each: every request of the platform manager is answered within
   its usual time, and the datagrams the full send buffer dropped are said on standard error.
g. The foreign host forges "port unreachable" and "administratively prohibited" about the
   heartbeat's and the answers' flow (the domain's send port to the platform manager's) and
   the monitoring tool's, 1000 a second: every heartbeat and every answer arrives, nothing is
   said on standard output, and standard error names each destination at most once a second.
h. The monitoring workstation switched off (its link down, the board's neighbour entry for it
   gone, so that nobody answers the board's ARP): no "sendto failed" for the sends the kernel
   took, the host's unreachability said on standard error, and every request answered.
"""

import re
import socket
import struct
import time

import drovane_harness as h
import netlab

PM_ADDRESS = netlab.HOSTS["pm"][0]
MON_ADDRESS = netlab.HOSTS["mon"][0]
PD = netlab.HOSTS["pd"][0]

# A BEGIN-END without the ECOA mark: refused with one log record each, answered with nothing.
REJECTED = h.fragment(b"\0" * 20, h.BEGIN_END, plid=14, chid=255)
REJECTED_LINE = b"reassemble ERROR -  incorrect message format (no ECOA mark in ELI header)"
SENDTO_FAILED = b"sendto failed\n"
HEARTBEAT_OUT = re.compile(rb"alive - sent PD status\n")
ICMP_PORT_UNREACH, ICMP_PKT_FILTERED = 3, 13
# What a request costs on a plain link is a millisecond; the issue saw answers a second late.
ANSWER_WITHIN_S = 1.0
REQUESTS = 8
REQUEST_SPACING_S = 0.5


def register(nc):
    """Adds the checks to network_checks (`nc`), with its helpers."""

    def answers(tc, d, pm, count, spacing, work=None):
        """Sends `count` 1-fragment status requests `spacing` s apart; the round trip of each
        (None for one not answered within 2 s). An answer is the first status after its
        request that is no heartbeat's: the heartbeat's status goes out just before its line,
        so a status that comes with a new heartbeat line on standard output is left out."""
        trips = []
        for _ in range(count):
            start_pm, start_out = len(d.pm_rx), len(d.out)
            t = time.monotonic()
            for g in nc.ONE:
                d.send(g)

            def answered():
                beats = d.count_out(HEARTBEAT_OUT, start_out)
                return len(d.statuses(start_pm)) > beats

            got = pm.run(2, answered, work)
            trips.append(time.monotonic() - t if got else None)
            pm.run(max(0.0, spacing - (time.monotonic() - t)), None, work)
        return trips

    def trips_text(trips):
        done = [t for t in trips if t is not None]
        return (f"{len(done)} of {len(trips)} answered, round trip "
                f"{nc.span([t * 1000 for t in done], ' ms')}")

    def domain_up(tc, lab):
        """A fresh domain and its platform manager, given up to 5 s to count it up."""
        d = nc.fresh_domain(tc, lab)
        pm = nc.Manager(d)
        start = len(d.out)
        pm.run(5, lambda: d.find_out(nc.UP_LINE, start))
        return d, pm

    def paced(per_second, send):
        """The work() of Manager.run that calls send(n) for the n-th datagram `per_second`
        times a second, at most 200 at once, until one returns False (the socket has no room
        now); and the count sent, in a list."""
        sent = [0]
        t0 = time.monotonic()

        def work():
            due = int((time.monotonic() - t0) * per_second) - sent[0]
            for _ in range(max(0, min(due, 200))):
                if not send(sent[0]):
                    break
                sent[0] += 1
            return 0.005
        return work, sent

    def send_port(lab):
        """The domain's send port: its UDP socket on the board bound to no address."""
        with lab.inside("pd"), open("/proc/thread-self/net/udp") as f:
            for ln in f.readlines()[1:]:
                address, port = ln.split()[1].split(":")
                if address == "00000000" and int(port, 16) != h.PD_PORT:
                    return int(port, 16)
        raise AssertionError("the domain has no send socket on the board")

    def local_flood(tc, lab, per_second=2000):
        """A process on the board sending rejected fragments, each a log record, to the
        domain: the work() of Manager.run, and the count sent."""
        local = lab.udp("pd")
        tc.addCleanup(local.close)

        def send(_):
            try:
                local.sendto(REJECTED, (PD, h.PD_PORT))
            except BlockingIOError:
                return False
            return True
        return paced(per_second, send)

    @nc.check("f", "slow monitoring link")
    def check_slow_monitoring(tc, lab):
        d, pm = domain_up(tc, lab)
        plain = answers(tc, d, pm, 3, REQUEST_SPACING_S)
        # Everything to the monitoring workstation through a class of 8 kbit/s whose queue
        # holds what the link cannot take yet: the domain's send buffer fills.
        tc.addCleanup(lab.ip, "pd", "link", "set", "eth0", "txqueuelen", "1000", check=False)
        tc.addCleanup(run_tc, lab, "qdisc", "del", "dev", "eth0", "root")
        for args in (("qdisc", "add", "dev", "eth0", "root", "handle", "1:", "htb", "default",
                      "1"),
                     ("class", "add", "dev", "eth0", "parent", "1:", "classid", "1:1", "htb",
                      "rate", "1gbit"),
                     ("class", "add", "dev", "eth0", "parent", "1:", "classid", "1:2", "htb",
                      "rate", "8kbit", "ceil", "8kbit"),
                     ("qdisc", "add", "dev", "eth0", "parent", "1:2", "handle", "20:", "pfifo",
                      "limit", "100000"),
                     ("filter", "add", "dev", "eth0", "parent", "1:", "protocol", "ip", "u32",
                      "match", "ip", "dst", f"{MON_ADDRESS}/32", "flowid", "1:2")):
            run_tc(lab, *args)
        flood, flooded = local_flood(tc, lab)
        pm.run(2, None, flood)
        slow = answers(tc, d, pm, REQUESTS, REQUEST_SPACING_S, flood)
        d.settle()
        err = d.stderr()
        full = re.findall(rb"pdDrovane: sendto " + re.escape(MON_ADDRESS.encode())
                          + rb":60421 failed: send buffer full, datagram dropped"
                          rb"(?: \((\d+) failures since the last report\))?\n", err)
        dropped = sum(int(n) if n else 1 for n in full)
        manager_drops = len(re.findall(rb"pdDrovane: sendto " + re.escape(PM_ADDRESS.encode())
                                       + rb":60001 failed", err))
        rejected = d.count_out(REJECTED_LINE)
        row = (f"plain link: {trips_text(plain)}; monitoring link at 8 kbit/s and "
               f"{flooded[0]} rejected fragments ({rejected} records): {trips_text(slow)}; "
               f"{len(full)} reports of {dropped} datagrams dropped for a full send buffer, "
               f"{manager_drops} of sends to the platform manager failing")
        tc.assertTrue(all(t is not None and t < ANSWER_WITHIN_S for t in slow), row)
        tc.assertGreater(len(full), 0, "the send buffer's drops were not said: " + row)
        tc.assertEqual(manager_drops, 0, row)
        tc.assertEqual(d.count_out(SENDTO_FAILED), 0, row)
        nc.assert_alive(tc, d)
        return row

    @nc.check("g", "forged ICMP errors")
    def check_forged_icmp(tc, lab):
        d, pm = domain_up(tc, lab)
        port = send_port(lab)
        with lab.inside("frn"):
            raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
        tc.addCleanup(raw.close)
        forged = [unreachable(code, PD, port, address, dport)
                  for code in (ICMP_PORT_UNREACH, ICMP_PKT_FILTERED)
                  for address, dport in ((PM_ADDRESS, h.PM_PORT), (MON_ADDRESS, h.MONITOR_PORT))]

        def send(n):
            raw.sendto(forged[n % len(forged)], (PD, 0))
            return True
        forge, sent = paced(1000, send)
        t0 = time.monotonic()
        out_start, err_start = len(d.out), len(d.stderr())
        marks = d.open_window()
        trips = answers(tc, d, pm, 40, REQUEST_SPACING_S, forge)
        seconds = time.monotonic() - t0
        got, beats, _ = d.close_window(marks)
        printed = d.count_out(HEARTBEAT_OUT, out_start)
        err = d.stderr()[err_start:]
        reports = {a: len(re.findall(rb"pdDrovane: " + re.escape(a.encode()) + rb":\d+ "
                                     rb"unreachable: ", err))
                   for a in (PM_ADDRESS, MON_ADDRESS)}
        row = (f"{sent[0]} forged in {seconds:.0f} s: {trips_text(trips)}; {beats} heartbeats "
               f"at both peers ({printed} printed); reports on standard error: "
               + ", ".join(f"{a} {n}" for a, n in reports.items()))
        tc.assertTrue(all(t is not None for t in trips), row)
        tc.assertEqual(got, len(trips), "answers at the platform manager: " + row)
        tc.assertGreaterEqual(beats, int(seconds // 5) - 1, row)
        tc.assertEqual(d.count_out(SENDTO_FAILED, out_start), 0, row)
        for address, n in reports.items():
            tc.assertTrue(1 <= n <= seconds + 2, f"reports for {address}: " + row)
        nc.assert_alive(tc, d)
        return row

    @nc.check("h", "switched-off monitoring host")
    def check_switched_off(tc, lab):
        d, pm = domain_up(tc, lab)
        out_start = len(d.out)
        lab.ip("mon", "link", "set", "eth0", "down")
        lab.ip("pd", "neigh", "del", MON_ADDRESS, "dev", "eth0")
        # A local flood of rejected fragments sends a log record each to the switched-off host:
        # they wait for the board's ARP, which fails after its three probes a second apart,
        # and each then comes back as "host unreachable" from the board itself, hundreds at
        # once.
        flood, flooded = local_flood(tc, lab, 1000)
        trips = answers(tc, d, pm, 30, REQUEST_SPACING_S, flood)
        d.settle()
        err = d.stderr()
        said = re.findall(rb"pdDrovane: " + re.escape(MON_ADDRESS.encode())
                          + rb":60421 unreachable: host unreachable[^\n]*\n", err)
        failed = d.count_out(SENDTO_FAILED, out_start)
        row = (f"{flooded[0]} rejected fragments: {trips_text(trips)}; {failed} \"sendto failed\" "
               f"lines; {len(said)} reports of "
               f"the host's unreachability, first: "
               f"{said[0].decode().strip() if said else 'none'}")
        tc.assertTrue(all(t is not None for t in trips), row)
        tc.assertEqual(failed, 0, row)
        tc.assertGreater(len(said), 0, row)
        nc.assert_alive(tc, d)
        return row


def run_tc(lab, *args):
    netlab.run("ip", "netns", "exec", lab.ns("pd"), "tc", *args)


def checksum(data):
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def unreachable(code, source, sport, destination, dport):
    """An ICMP "destination unreachable" of `code` about a UDP datagram source:sport to
    destination:dport, as the host on the path or at the destination would send it."""
    inner = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + 8 + 4, 0, 0, 64, socket.IPPROTO_UDP, 0,
                        socket.inet_aton(source), socket.inet_aton(destination))
    inner += struct.pack("!HHHH", sport, dport, 8 + 4, 0)
    header = struct.pack("!BBHI", 3, code, 0, 0)
    return struct.pack("!BBHI", 3, code, checksum(header + inner), 0) + inner
