"""The peer programs drovane-monitor and drovane-pm, driven by plain sockets."""

import os
import re
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest

import drovane_harness as h
import wire_pcap as w


class Proc:
    """A tool with its standard output read line by line, with bounded waits."""

    def __init__(self, test, argv, stdin=subprocess.DEVNULL):
        self.p = subprocess.Popen(h.emulator() + argv, stdin=stdin, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT)
        test.addCleanup(self.kill)
        self.test, self.out = test, b""
        os.set_blocking(self.p.stdout.fileno(), False)

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
        self.p.wait(timeout=10)
        self.p.stdout.close()
        if self.p.stdin:
            self.p.stdin.close()

    def read(self, timeout):
        select.select([self.p.stdout], [], [], timeout)
        try:
            self.out += os.read(self.p.stdout.fileno(), 65536)
        except BlockingIOError:
            pass

    def wait_line(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            for line in self.out.split(b"\n"):
                if text in line:
                    return line
            left = deadline - time.monotonic()
            if left <= 0:
                self.test.fail(f"no line with {text!r} within {timeout} s:\n{self.out!r}")
            self.read(min(left, 0.5))

    def command(self, text):
        self.p.stdin.write(text.encode() + b"\n")
        self.p.stdin.flush()


class PeerTools(h.DomainTest):
    def test_monitor_tells_kinds_apart_plainly_in_a_pipe(self):
        mon = Proc(self, [h.program("DRV_MONITOR", "tools", "drovane-monitor")])
        mon.wait_line(b"listening on 127.0.0.1:60421")
        cases = [
            (b"$3_Drovane/Drovane_main_Instance:READY", b"state     $3_Drovane/Drovane_main_Instance:READY"),
            (b"$4_pdDrovane~Level1/12 345:alive - sent PD status\n",
             b"container $4_pdDrovane~Level1/12 345:alive - sent PD status"),
            (b"$5_pdDrovane~WARNING/1 2:read_myPINFOFile error code 8\n",
             b"module    $5_pdDrovane~WARNING/1 2:read_myPINFOFile error code 8"),
            (b"$4_GENERIC~Level1/1 2:two\nlines\x07\n", b"container $4_GENERIC~Level1/1 2:two\\nlines\\x07"),
            (b"plain text", b"other     plain text"),
        ]
        tx = h.socket.socket(h.socket.AF_INET, h.socket.SOCK_DGRAM)
        self.addCleanup(tx.close)
        for datagram, _ in cases:
            tx.sendto(datagram, (h.LOCALHOST, h.MONITOR_PORT))
        mon.wait_line(b"plain text")
        lines = mon.out.split(b"\n")
        self.assertEqual(lines[1:1 + len(cases)], [line for _, line in cases])
        self.assertEqual(lines[1 + len(cases):], [b""])   # no doubled line ends
        self.assertNotIn(b"\x1b", mon.out)
        mon.p.send_signal(signal.SIGTERM)
        self.assertEqual(mon.p.wait(timeout=10), 0)

    def test_platform_manager_sends_and_decodes(self):
        pd = h.udp_socket(h.PD_PORT)
        self.addCleanup(pd.close)
        pm = Proc(self, [h.program("DRV_PM", "tools", "drovane-pm"), "--period", "0.2"],
                  stdin=subprocess.PIPE)
        got = []

        def wait_datagram(pred, timeout=10):
            deadline = time.monotonic() + timeout
            while True:
                for i, g in enumerate(got):
                    if pred(g):
                        return i
                left = deadline - time.monotonic()
                if left <= 0:
                    self.fail(f"no such datagram within {timeout} s: {[g.hex() for g in got]}")
                select.select([pd], [], [], min(left, 0.5))
                try:
                    while True:
                        got.append(pd.recv(70000))
                except BlockingIOError:
                    pass

        def is_id(msg_id):
            return lambda g: (h.decode(g) or {}).get("eli") and h.decode(g)["eli"]["id"] == msg_id

        wait_datagram(lambda g: True)
        self.assertEqual(got[0], h.single(h.eli(h.PLATFORM_STATUS, h.status_payload(1), pd=0),
                                          plid=0, chid=1, counter=0))
        wait_datagram(lambda g: len(got) >= 3)
        self.assertEqual([h.decode(g)["counter"] for g in got[:3]], [0, 1, 2])

        pm.command("request")
        i = wait_datagram(is_id(h.PLATFORM_STATUS_REQUEST))
        self.assertEqual(h.decode(got[i])["eli"]["size"], 0)
        pm.command("pull")
        i = wait_datagram(is_id(h.VERSIONED_DATA_PULL))
        self.assertEqual(h.decode(got[i])["eli"]["payload"], b"\xff\xff\xff\xff")
        pm.command("down")
        start = len(got)
        i = wait_datagram(lambda g: got.index(g) >= start)
        self.assertTrue(h.is_status(got[i], 0), got[i].hex())

        # Silent: nothing but what is asked for, over five periods.
        pm.command("silent")
        pm.command("request")
        i = wait_datagram(lambda g: got.index(g) >= start and is_id(2)(g))
        # Absence over time is what is checked here, so this wait is on the real clock.
        until = time.monotonic() + 1.0
        while time.monotonic() < until:
            select.select([pd], [], [], max(0.0, until - time.monotonic()))
            try:
                while True:
                    got.append(pd.recv(70000))
            except BlockingIOError:
                pass
        self.assertEqual([g.hex() for g in got[i + 1:]], [])
        pm.command("resume")
        wait_datagram(lambda g: got.index(g) > i and h.is_status(g, 0))

        # What it receives, it prints decoded.
        to_pm = h.eli(h.PLATFORM_STATUS, h.status_payload(1), pd=1)
        pd.sendto(h.single(to_pm, plid=1, chid=1, counter=7), (h.LOCALHOST, h.PM_PORT))
        line = pm.wait_line(b"recv PLATFORM_STATUS")
        self.assertIn(b"from PD 1 status 1 (up) deploymentID 0x44525631 counter 7", line)
        pd.sendto(b"\x31", (h.LOCALHOST, h.PM_PORT))
        pm.wait_line(b"recv dropped 1-byte datagram")
        pm.command("quit")
        self.assertEqual(pm.p.wait(timeout=10), 0)

    def test_help_and_version_bind_nothing(self):
        # Both ports held here: a tool that tried to bind would fail with status 1.
        held = [h.udp_socket(port) for port in (h.PM_PORT, h.MONITOR_PORT)]
        for sock in held:
            self.addCleanup(sock.close)
        version = project_version()
        for env, rel, words in [("DRV_PM", "drovane-pm", [b"--period", b"silent", b"request",
                                                          b"wait COND", b"5 to 11 s", b"--to",
                                                          b"--listen", b"answer:"]),
                                ("DRV_MONITOR", "drovane-monitor", [b"60421", b"--plain",
                                                                    b"--count", b"--listen"])]:
            for option, expected in (("--help", words), ("--version", [f"{rel} {version}\n"])):
                with self.subTest(rel, option=option):
                    run = subprocess.run(h.emulator() + [h.program(env, "tools", rel), option],
                                         stdin=subprocess.DEVNULL, capture_output=True,
                                         timeout=20)
                    self.assertEqual(run.returncode, 0, run)
                    self.assertEqual(run.stderr, b"")
                    if option == "--version":
                        self.assertEqual(run.stdout.decode(), expected[0])
                    for w in expected if option == "--help" else []:
                        self.assertIn(w, run.stdout)


class PeerEndpoints(unittest.TestCase):
    """Where the tools send and receive is chosen at run time: loopback addresses other than
    127.0.0.1 stand for other hosts here, and the ports are not the domain's."""

    def test_tools_send_and_receive_where_told(self):
        work = tempfile.mkdtemp(prefix="drv-endpoints-")
        self.addCleanup(shutil.rmtree, work, True)
        cases = [
            # (--to, --listen, where the domain receives, where the tool receives and sends
            # from: None is the address the tool's datagrams come from)
            ("127.0.0.2:61000", "127.0.0.3:61001", ("127.0.0.2", 61000), ("127.0.0.3", 61001)),
            ("127.0.0.2", "127.0.0.3", ("127.0.0.2", h.PD_PORT), ("127.0.0.3", h.PM_PORT)),
            ("127.0.0.2:61000", "0.0.0.0:61001", ("127.0.0.2", 61000), (None, 61001)),
        ]
        for to, listen, domain, tool in cases:
            with self.subTest(to=to, listen=listen):
                pd = h.udp_socket(domain[1], domain[0])
                self.addCleanup(pd.close)
                record = os.path.join(work, "session.pcap")
                pm = Proc(self, [h.program("DRV_PM", "tools", "drovane-pm"), "--to", to,
                                 "--listen", listen, "--period", "0.2", "--record", record],
                          stdin=subprocess.PIPE)
                shown = "%s:%d" % (tool[0] or "0.0.0.0", tool[1])
                pm.wait_line(f"PD 0 on {shown}, sending to {domain[0]}:{domain[1]},".encode())
                select.select([pd], [], [], 10)
                status, source = pd.recvfrom(70000)
                self.assertTrue(h.is_status(status, 1), status.hex())
                self.assertEqual(source[1], tool[1])
                if tool[0]:
                    self.assertEqual(source[0], tool[0])
                # The answer goes to a tool address other than the one it sends from.
                answer_to = tool[0] or "127.0.0.4"
                pd.sendto(h.single(h.eli(h.PLATFORM_STATUS, h.status_payload(1), pd=1), plid=1,
                                   counter=9), (answer_to, tool[1]))
                pm.wait_line(b"recv PLATFORM_STATUS from PD 1 status 1 (up) deploymentID "
                             b"0x44525631 counter 9")
                pm.command("quit")
                self.assertEqual(pm.p.wait(timeout=10), 0)
                pd.close()
                # The recording carries the addresses and ports of the wire.
                rows = w.read_pcap(record, addresses=True)
                sent = [(src, dst) for _, src, dst, payload in rows if h.is_status(payload, 1)
                        and h.decode(payload)["plid"] == 0]
                received = [(src, dst) for _, src, dst, payload in rows
                            if h.decode(payload)["counter"] == 9]
                self.assertTrue(sent)
                self.assertEqual(set(sent), {(source, domain)})
                self.assertEqual(received, [(domain, (answer_to, tool[1]))])

    def test_platform_manager_on_another_host(self):
        other = h.OtherHost(self, "drvpm")
        far, near = other.FAR_ADDRESS, other.NEAR_ADDRESS
        pm_program = h.program("DRV_PM", "tools", "drovane-pm")
        # Bound to loopback, the tool cannot reach the other host; the line says what to change.
        run = subprocess.run(h.emulator() + [pm_program, "--to", far, "-c", "quit"],
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
        self.assertIn(f"error: sendto {far}:60000 failed: Invalid argument (--listen is a "
                      "loopback address".encode(), run.stdout)
        # The other host plays the domain: it answers the first datagram with an up status.
        reply = h.single(h.eli(h.PLATFORM_STATUS, h.status_payload(1), pd=1), plid=1, counter=5)
        code = ("import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                "s.bind((sys.argv[1], 61000)); s.settimeout(20); g, a = s.recvfrom(70000); "
                "s.sendto(bytes.fromhex(sys.argv[2]), a); print(g.hex(), a[0], a[1])")
        domain = other.python(code, far, reply.hex(), stdout=subprocess.PIPE)
        self.addCleanup(lambda: domain.poll() is None and domain.kill())
        pm = Proc(self, [pm_program, "--to", f"{far}:61000", "--listen", f"{near}:61001"],
                  stdin=subprocess.PIPE)
        got, address, port = domain.communicate(timeout=30)[0].split()
        self.assertTrue(h.is_status(bytes.fromhex(got.decode()), 1), got)
        self.assertEqual((address.decode(), int(port)), (near, 61001))
        pm.wait_line(b"recv PLATFORM_STATUS from PD 1 status 1 (up) deploymentID 0x44525631 "
                     b"counter 5")
        pm.command("quit")
        self.assertEqual(pm.p.wait(timeout=10), 0)

    def test_monitor_listens_where_told(self):
        # (--listen, the endpoint its banner names, where a datagram reaches it)
        for listen, shown, where in (("127.0.0.2:61421", "127.0.0.2:61421", ("127.0.0.2", 61421)),
                                     ("127.0.0.3", "127.0.0.3:60421", ("127.0.0.3", 60421)),
                                     ("0.0.0.0:61422", "0.0.0.0:61422", ("127.0.0.5", 61422))):
            with self.subTest(listen=listen):
                mon = Proc(self, [h.program("DRV_MONITOR", "tools", "drovane-monitor"),
                                  "--listen", listen])
                line = mon.wait_line(b"drovane-monitor: listening on ")
                self.assertEqual(line, f"drovane-monitor: listening on {shown}".encode())
                tx = h.socket.socket(h.socket.AF_INET, h.socket.SOCK_DGRAM)
                self.addCleanup(tx.close)
                tx.sendto(b"plain text", where)
                self.assertIn(b"other     plain text", mon.wait_line(b"plain text"))
                mon.kill()

    def test_bad_endpoints_refused_naming_option_and_value(self):
        bad = ["localhost", "pm-board", "1.2.3", "256.1.1.1", "01.2.3.4", "1.2.3.4:", "1.2.3.4:0",
               "1.2.3.4:65536", "1.2.3.4:80x", "1.2.3.4:+80", ":60000", ""]
        for env, rel, option in (("DRV_PM", "drovane-pm", "--to"),
                                 ("DRV_PM", "drovane-pm", "--listen"),
                                 ("DRV_MONITOR", "drovane-monitor", "--listen")):
            for value in bad:
                with self.subTest(rel, option=option, value=value):
                    run = subprocess.run(h.emulator() + [h.program(env, "tools", rel), option,
                                                         value], stdin=subprocess.DEVNULL,
                                         capture_output=True, timeout=20)
                    self.assertEqual(run.returncode, 2, run)
                    self.assertEqual(run.stdout, b"")
                    self.assertIn(f"{rel}: {option} wants ADDRESS[:PORT]".encode(), run.stderr)
                    self.assertIn(f"'{value}'".encode(), run.stderr)


class AnswerToldFromHeartbeat(unittest.TestCase):
    """'--expect answer' against domains played here, each answering its own way; the tool
    sends to 127.0.0.2:61000 and receives on 127.0.0.3:61001."""

    DOMAIN = ("127.0.0.2", 61000)
    TOOL = ("127.0.0.3", 61001)

    @staticmethod
    def status(counter, status=1):
        return h.single(h.eli(h.PLATFORM_STATUS, h.status_payload(status), pd=1), plid=1,
                        counter=counter)

    def play(self, answers, args, heartbeat=None, run_for=20):
        """Runs drovane-pm against a domain that sends answers(k) back for the k-th request
        (from 0) and, with `heartbeat`, an up status every `heartbeat` seconds; returns the
        exit status, the number of requests, and its standard output and error."""
        pd = h.udp_socket(self.DOMAIN[1], self.DOMAIN[0])
        self.addCleanup(pd.close)
        pm = subprocess.Popen(h.emulator() + [h.program("DRV_PM", "tools", "drovane-pm"),
                                              "--silent", "--to", "%s:%d" % self.DOMAIN,
                                              "--listen", "%s:%d" % self.TOOL] + args,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
        self.addCleanup(lambda: pm.poll() is None and pm.kill())
        requests, beats = 0, 0
        start = time.monotonic()
        while pm.poll() is None and time.monotonic() - start < run_for:
            if heartbeat and time.monotonic() - start >= (beats + 1) * heartbeat:
                beats += 1
                pd.sendto(self.status(1000 + beats), self.TOOL)
            select.select([pd], [], [], 0.02)
            try:
                g = pd.recv(70000)
            except BlockingIOError:
                continue
            if (h.decode(g)["eli"] or {}).get("id") == h.PLATFORM_STATUS_REQUEST:
                for reply in answers(requests):
                    pd.sendto(reply, self.TOOL)
                requests += 1
        out, err = pm.communicate(timeout=10)
        pd.close()
        return pm.returncode, requests, out, err

    def test_only_answers_meet_it(self):
        first = self.status(7)
        cases = [
            # (what the domain sends back for the k-th request, exit status, requests sent)
            ("answers each request", lambda k: [self.status(10 + k)], 0, 2),
            ("misses the first two, as before it listens", lambda k: [self.status(10 + k)]
             if k >= 2 else [], 0, 4),
            ("answers the first, then only repeats that answer", lambda k: [first], 1, None),
            ("sends its start-up statuses each time", lambda k: [
                self.status(0, 0), self.status(1), self.status(2)], 1, None),
            ("answers down", lambda k: [self.status(10 + k, 0)], 1, None),
        ]
        for what, answers, status, requests in cases:
            with self.subTest(what):
                rc, sent, out, err = self.play(answers, ["-c", "request", "--expect", "answer",
                                                         "--timeout", "3"])
                self.assertEqual(rc, status, (out, err))
                self.assertEqual(out.count(b"sent PLATFORM_STATUS_REQUEST"), sent)
                if requests is not None:
                    self.assertEqual(sent, requests, out)
                else:
                    # Sent again while waiting: once a second at least.
                    self.assertGreaterEqual(sent, 3, out)
                    self.assertIn(b"no answer to a PLATFORM_STATUS_REQUEST received within 3 s "
                                  b"('--expect answer')", err)

    def test_heartbeats_never_meet_it(self):
        # Three times as often as the domain's: still never an answer. Any status would do.
        rc, _, out, err = self.play(lambda k: [], ["-c", "request", "--expect", "answer",
                                                   "--timeout", "5"], heartbeat=1.5)
        self.assertEqual(rc, 1, (out, err))
        self.assertGreaterEqual(out.count(b"recv PLATFORM_STATUS from PD 1 status 1 (up)"), 3)
        self.assertIn(b"no answer to a PLATFORM_STATUS_REQUEST received within 5 s", err)
        rc, _, out, err = self.play(lambda k: [], ["-c", "request", "--expect", "status=up"],
                                    heartbeat=1.5)
        self.assertEqual(rc, 0, (out, err))


def project_version():
    """The version in the project's top CMakeLists.txt, the one the packages carry."""
    source = os.environ.get("DRV_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..",
                                                              "..")
    with open(os.path.join(source, "CMakeLists.txt")) as f:
        return re.search(r"project\(\w+ VERSION (\S+)", f.read()).group(1)


class PlatformManagerScripted(h.DomainTest):
    """drovane-pm run as a script would run it, against a live domain: the exit status tells
    the outcome."""

    def pm(self, args, stdin=b"", timeout=40):
        return subprocess.run(h.emulator() + [h.program("DRV_PM", "tools", "drovane-pm")] + args,
                              input=stdin, capture_output=True, timeout=timeout)

    def test_exit_status_tells_answer_no_answer_and_bad_command(self):
        d = self.domain(pm=False).start()
        d.wait_up()
        answer = b"recv PLATFORM_STATUS from PD 1 status 1 (up)"

        def met(condition, text):
            # The line on standard error that says a wait was met, and for an answer how long
            # after its request it came.
            after = rb" \d+\.\d ms after its request" if condition.startswith(b"answer") else b""
            return re.escape(b"drovane-pm: " + condition + b" received") + after + \
                re.escape(b" ('" + text + b"')\n")

        status_up = b"PLATFORM_STATUS with status 1"
        the_answer = b"answer to a PLATFORM_STATUS_REQUEST"
        cases = [
            # (arguments, standard input, exit status, on standard output, standard error as a
            # pattern of all of it, or a text in it)
            (["-c", "request", "--expect", "status=up"], b"", 0, answer,
             met(status_up, b"--expect status=up")),
            (["-c", "request", "--expect", "answer"], b"", 0, answer,
             met(the_answer, b"--expect answer")),
            (["--silent"], b"wait answer 5\nquit\n", 0, answer, met(the_answer, b"wait answer 5")),
            # A domain other than 0 is never answered (the domain has no channel to it), though
            # the heartbeats keep coming to this port within the time.
            (["--silent", "--domain", "5", "-c", "request", "--expect", "answer", "--timeout",
              "6"], b"", 1, answer, b"no answer to a PLATFORM_STATUS_REQUEST received within 6 s"),
            (["--silent", "-c", "request", "-c", "wait status 5", "-c", "quit"], b"", 0,
             answer, met(b"PLATFORM_STATUS", b"wait status 5")),
            (["--silent"], b"request\nwait status=1\nquit\nrequest\n", 0, answer,
             met(status_up, b"wait status=1")),
            # The domain is up: a down status never comes.
            (["--silent", "-c", "request", "--expect", "status=down", "--timeout", "1"], b"", 1,
             answer, b"no PLATFORM_STATUS with status 0 received within 1 s"),
            (["--silent"], b"wait status=7 0.5\nrequest\nquit\n", 1, None,
             b"no PLATFORM_STATUS with status 7 received within 0.5 s"),
            # Usage errors: refused before anything is bound or sent.
            (["-c", "request", "-c", "bogus"], b"", 2, None, b"unknown command 'bogus'"),
            (["-c", "period 0"], b"", 2, None, b"'period' wants seconds from 0.01 to 3600"),
            (["-c", "wait status=up x"], b"", 2, None, b"'wait' wants"),
            (["-c", "status"], b"", 2, None, b"'status' wants one number"),
            (["--expect", "up"], b"", 2, None, b"--expect wants"),
            (["--timeout", "0"], b"", 2, None, b"--timeout wants"),
            # On standard input it is named and the rest still runs; the status says so.
            (["--silent"], b"bogus\nrequest\nwait status=up\nquit\n", 2, answer,
             met(status_up, b"wait status=up")),
        ]
        for args, stdin, status, out, err in cases:
            with self.subTest(args=args, stdin=stdin):
                run = self.pm(args, stdin)
                self.assertEqual(run.returncode, status, run)
                if out:
                    self.assertIn(out, run.stdout)
                if status == 0 or b"bogus" in stdin:
                    self.assertRegex(run.stderr, b"^" + err + b"$")
                else:
                    self.assertIn(err, run.stderr)
                if status == 2 and not stdin:
                    # Not even its start line, which it prints once bound, before any send.
                    self.assertEqual(run.stdout, b"")
                if b"bogus" in stdin:
                    self.assertIn(b"error: unknown command 'bogus'", run.stdout)
                if stdin.endswith(b"quit\nrequest\n"):
                    # Nothing after quit runs: one request only.
                    self.assertEqual(run.stdout.count(b"sent PLATFORM_STATUS_REQUEST"), 1)

    def test_answer_to_a_request_resent_after_the_domain_started(self):
        pm = Proc(self, [h.program("DRV_PM", "tools", "drovane-pm"), "--silent", "-c", "request",
                         "--expect", "answer", "--timeout", "30"])
        # The first request is lost (nothing listens yet); it is sent again while it waits.
        deadline = time.monotonic() + 10
        while pm.out.count(b"sent PLATFORM_STATUS_REQUEST") < 2:
            self.assertLess(time.monotonic(), deadline, pm.out)
            pm.read(0.5)
        self.domain(pm=False).start()
        self.assertEqual(pm.p.wait(timeout=30), 0, pm.out)
        pm.read(0)
        self.assertIn(b"recv PLATFORM_STATUS from PD 1 status 1 (up)", pm.out)

    def test_no_domain_no_answer(self):
        run = self.pm(["--silent", "-c", "request", "--expect", "status", "--timeout", "0.5"])
        self.assertEqual(run.returncode, 1, run)
        self.assertIn(b"sent PLATFORM_STATUS_REQUEST", run.stdout)
        self.assertNotIn(b"recv", run.stdout)
        self.assertIn(b"no PLATFORM_STATUS received within 0.5 s", run.stderr)

if __name__ == "__main__":
    unittest.main()
