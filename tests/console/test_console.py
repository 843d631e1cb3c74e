"""drovane-console against a running pdDrovane, watched through headless Chromium."""

import http.client
import http.server
import json
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "system"))
import drovane_harness as h  # noqa: E402

HTTP_PORT = 8080
PAGE = f"http://127.0.0.1:{HTTP_PORT}/"


class Proc:
    """A program with its standard output read as it comes, with bounded waits."""

    def __init__(self, test, argv):
        self.p = subprocess.Popen(h.emulator() + argv, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        test.addCleanup(self.stop)
        self.out = b""
        os.set_blocking(self.p.stdout.fileno(), False)

    def stop(self):
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.p.kill()
        self.p.wait(timeout=10)
        self.p.stdout.close()

    def wait_line(self, text, timeout=10):
        h.wait_until(lambda: text in self.out, timeout, self.read,
                     lambda: f"no {text!r} within {timeout} s:\n{self.out!r}")

    def read(self, timeout):
        """Adds what the program printed, waiting at most `timeout` (and 0.5) s for it."""
        select.select([self.p.stdout], [], [], min(timeout, 0.5))
        try:
            self.out += os.read(self.p.stdout.fileno(), 65536) or b""
        except BlockingIOError:
            pass


def console(test, *args, port=HTTP_PORT):
    c = Proc(test, [h.program("DRV_CONSOLE", "tools", "drovane-console"),
                    "--http", f"127.0.0.1:{port}"] + list(args))
    c.wait_line(f"open http://127.0.0.1:{port}/".encode())
    return c


def request(method, path, headers=None, body=None, port=HTTP_PORT):
    """(status, body) of one request with exactly these headers (Host included)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        headers = dict({"Host": f"127.0.0.1:{port}"}, **(headers or {}))
        if body is not None:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
            headers["Content-Length"] = str(len(body))
        for k, v in headers.items():
            conn.putheader(k, v)
        conn.endheaders(body)
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def state(port=HTTP_PORT):
    status, body = request("GET", "/state", port=port)
    return json.loads(body)


def browser(test):
    """Headless Chromium under its WebDriver, or the case skipped with what is missing."""
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        test.skipTest("python3-selenium is missing (apt-get install python3-selenium)")
    chromium, driver = shutil.which("chromium"), shutil.which("chromedriver")
    if not chromium or not driver:
        test.skipTest("chromium or chromium-driver is missing "
                      "(apt-get install chromium chromium-driver)")
    profile = tempfile.mkdtemp(prefix="drv-chromium-")
    test.addCleanup(shutil.rmtree, profile, True)
    opts = webdriver.ChromeOptions()
    opts.binary_location = chromium
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", f"--user-data-dir={profile}", "--window-size=1400,1800"):
        opts.add_argument(flag)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    d = webdriver.Chrome(service=Service(driver), options=opts)
    test.addCleanup(d.quit)
    return d


def until(what, condition, timeout):
    """Polls condition() every 50 ms until it gives a true value, for at most `timeout` s."""
    # A poll interval of the page, not a synchronisation.
    return h.wait_until(condition, timeout, lambda left: time.sleep(min(left, 0.05)),
                        lambda: f"no {what} within {timeout} s")


def js(d, script, *args):
    return d.execute_script(script, *args)


def errors(d):
    return [e for e in d.get_log("browser") if e["level"] == "SEVERE"]


def timeline(d, what):
    return js(d, "return [...document.querySelectorAll('#timeline-list li')]"
                 ".filter(l => l.dataset.what === arguments[0]).map(l => l.textContent)", what)


def log_rows(d):
    return js(d, "return [...document.querySelectorAll('#log-table tbody tr')].map(r => "
                 "Object.fromEntries([...r.cells].map(c => [c.className, c.textContent])))")


def history(d):
    return js(d, "return [...document.querySelectorAll('#history tbody tr')].map(r => "
                 "Object.fromEntries([...r.cells].map(c => [c.className, c.textContent])))")


def send_log(datagram):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(datagram, (h.LOCALHOST, h.MONITOR_PORT))


class ConsoleInBrowser(h.DomainTest):
    def live(self, *args):
        c = console(self, *args)
        dom = self.domain(pm=False, monitor=False).start()
        d = browser(self)
        d.get(PAGE)
        until("the domain up on the page",
              lambda: d.find_element("id", "domain-status").text == "up", 15)
        return c, dom, d

    def test_page_loads_clean_and_a_log_record_shows_within_a_second(self):
        _, _, d = self.live()
        self.assertEqual(errors(d), [])
        start = time.time()
        # The domain's heartbeat record carries its own send time: the page shows it within 1 s.
        seen = {}

        def heartbeat_shown():
            for r in log_rows(d):
                if r["text"] == "alive - sent PD status" and r["stamp"]:
                    self.assertRegex(r["stamp"], r"^\d+\.\d{9}$")
                    sent = float(r["stamp"])
                    if sent > start:
                        seen.setdefault(sent, time.time())
                        return sent
            return None

        sent = until("a new heartbeat record", heartbeat_shown, 10)
        self.assertLess(seen[sent] - sent, 1.0)
        self.assertEqual(d.find_element("id", "counter-malformed").text, "0")
        self.assertEqual(d.find_element("id", "counter-unexpected").text, "0")
        self.assertTrue(timeline(d, "startup"), "the start-up statuses are on the timeline")
        self.assertEqual(errors(d), [])

    def test_request_answer_with_round_trip_and_a_bad_argument_changes_nothing(self):
        _, _, d = self.live()
        d.find_element("id", "cmd-request").click()
        row = until("the request's answer",
                    lambda: [r for r in history(d) if r["state"] == "met"], 15)[0]
        self.assertEqual(row["command"], "request")
        self.assertRegex(row["result"], r"^answer after \d+\.\d ms$")
        self.assertRegex(row["rtt"], r"^\d+\.\d ms$")
        until("a point on the round-trip plot", lambda: js(
            d, "return Chart.getChart('chart-rtt').data.datasets[0].data.length"), 5)
        # A bad argument: a clear error in the page, and the period stays.
        period = d.find_element("id", "arg-period")
        period.clear()
        period.send_keys("0")
        d.find_element("id", "cmd-period").click()
        until("the error", lambda: d.find_element("id", "cmd-error").text, 5)
        self.assertEqual(d.find_element("id", "cmd-error").text,
                         "'period' wants seconds from 0.01 to 3600")
        self.assertEqual(state()["pm"]["period"], 2.0)
        self.assertEqual(d.find_element("id", "pm-period").text, "every 2 s")
        self.assertEqual(len(history(d)), 1, "the refused command is not in the history")

    def test_silent_platform_manager_shows_the_time_out_and_its_return(self):
        _, _, d = self.live()
        until("the domain counting the platform manager up",
              lambda: d.find_element("id", "pm-seen").text == "up", 10)
        d.find_element("id", "cmd-silent").click()
        until("silent on the page",
              lambda: d.find_element("id", "pm-side").text == "silent", 5)
        # The domain times a silent platform manager out 5 to 11 s later.
        until("the time-out on the timeline", lambda: timeline(d, "timeout"), 20)
        self.assertEqual(d.find_element("id", "pm-seen").text, "down")
        d.find_element("id", "cmd-resume").click()
        until("the return on the timeline", lambda: timeline(d, "return"), 10)
        self.assertEqual(errors(d), [])
        shot = os.environ.get("DRV_CONSOLE_SCREENSHOT")
        if shot and os.path.isdir(os.path.dirname(shot)):
            d.find_element("id", "cmd-request").click()
            until("the request's answer",
                  lambda: [r for r in history(d) if r["state"] == "met"], 15)
            d.save_screenshot(shot)

    def test_stopped_domain_shows_its_heartbeat_gap_and_no_answer(self):
        _, dom, d = self.live("--timeout", "2")
        dom.stop()
        until("the gap on the timeline", lambda: timeline(d, "gap"), 15)
        self.assertIn("heartbeat gap", d.find_element("id", "status-age").text)
        d.find_element("id", "cmd-request").click()
        row = until("the request settled",
                    lambda: [r for r in history(d) if r["state"] == "none"], 10)[0]
        self.assertEqual(row["result"], "none within 2 s")
        self.assertEqual(row["rtt"], "")

    def test_hostile_texts_stay_inert_and_the_filters_count(self):
        _, _, d = self.live()
        hostile = [
            (b"$5_pdDrovane~INFO/1 2:<script>window.pwned=1</script>\n",
             "pdDrovane", "<script>window.pwned=1</script>"),
            (b"$4_<img src=x onerror=window.pwned=2>~Level1/1 2:<img src=x onerror=\"window.pwned=3\">",
             "<img src=x onerror=window.pwned=2>", "<img src=x onerror=\"window.pwned=3\">"),
            (b"<b onmouseover=window.pwned=4>other</b>", "", "<b onmouseover=window.pwned=4>other</b>"),
        ]
        for datagram, _, _ in hostile:
            send_log(datagram)
        texts = [t for _, _, t in hostile]
        until("the hostile records", lambda: all(
            any(r["text"] == t for r in log_rows(d)) for t in texts), 5)
        for _, source, text in hostile:
            self.assertIn({"source": source, "text": text},
                          [{"source": r["source"], "text": r["text"]} for r in log_rows(d)])
        self.assertEqual(js(d, "return document.querySelectorAll("
                               "'#log-table img, #log-table script, #log-table b').length"), 0)
        self.assertIsNone(js(d, "return window.pwned"))
        self.assertEqual(errors(d), [])
        # The records without their fields are counted as malformed; so is a datagram on the
        # platform manager's port that is no fragment; one from another address than the
        # domain's counts as from an unexpected sender.
        until("the malformed count",
              lambda: d.find_element("id", "counter-malformed").text == "1", 5)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(b"\x31", (h.LOCALHOST, h.PM_PORT))
        until("the malformed count",
              lambda: d.find_element("id", "counter-malformed").text == "2", 5)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.2", 0))
            s.sendto(b"$5_pdDrovane~INFO/1 2:from elsewhere\n", (h.LOCALHOST, h.MONITOR_PORT))
        until("the unexpected count",
              lambda: d.find_element("id", "counter-unexpected").text == "1", 5)
        self.assertEqual(d.find_element("id", "counter-malformed").text, "2")
        # Filter by text, then by source; the hidden ones are counted.
        d.find_element("id", "log-filter").send_keys("pwned")
        until("the filter applied", lambda: len(log_rows(d)) == 3, 5)
        self.assertEqual(sorted(r["text"] for r in log_rows(d)), sorted(texts))
        total = js(d, "return window.drovaneConsole && "
                      "document.querySelectorAll('#log-table tbody tr').length")
        self.assertEqual(total, 3)
        hidden = int(d.find_element("id", "log-hidden").text.rsplit(" ", 1)[1])
        self.assertGreater(hidden, 0, "the domain's own records are hidden by the filter")
        from selenium.webdriver.support.ui import Select
        Select(d.find_element("id", "log-source")).select_by_value(hostile[1][1])
        self.assertEqual([r["text"] for r in log_rows(d)], [hostile[1][2]])
        # Paused, a new record is counted, not shown; resumed, it is shown.
        Select(d.find_element("id", "log-source")).select_by_value("")
        d.find_element("id", "log-pause").click()
        send_log(b"$5_pdDrovane~INFO/1 3:pwned while paused\n")
        until("the paused count",
              lambda: d.find_element("id", "log-paused").text == "1 new while paused", 5)
        self.assertNotIn("pwned while paused", [r["text"] for r in log_rows(d)])
        d.find_element("id", "log-pause").click()
        self.assertIn("pwned while paused", [r["text"] for r in log_rows(d)])

    def test_foreign_origin_and_foreign_host_are_refused(self):
        self.live()
        refused = [
            ({}, "no Origin"),
            ({"Origin": "http://evil.example"}, "another site"),
            ({"Origin": "http://127.0.0.1:8081"}, "another port"),
            ({"Origin": "null"}, "an opaque origin"),
            ({"Host": "evil.example:8080", "Origin": "http://evil.example:8080"}, "a name"),
        ]
        for headers, why in refused:
            with self.subTest(why):
                status, body = request("POST", "/command", headers, b"command=silent")
                self.assertEqual(status, 403, body)
                self.assertFalse(state()["pm"]["silent"])
        # A name is refused for reading too (a rebound name must not read the stream).
        self.assertEqual(request("GET", "/events", {"Host": "evil.example:8080"})[0], 403)
        self.assertEqual(request("GET", "/", {"Host": "localhost:9999"})[0], 200)
        # A page of another origin in the browser: its POST is refused.
        work = tempfile.mkdtemp(prefix="drv-foreign-")
        self.addCleanup(shutil.rmtree, work, True)
        with open(os.path.join(work, "index.html"), "w") as f:
            f.write("<!doctype html><title>foreign</title><script>"
                    "fetch('http://127.0.0.1:8080/command', {method: 'POST', mode: 'no-cors',"
                    " body: new URLSearchParams({command: 'silent'})})"
                    ".finally(() => { document.title = 'sent'; });</script>")
        handler = lambda *a: http.server.SimpleHTTPRequestHandler(*a, directory=work)  # noqa
        foreign = http.server.ThreadingHTTPServer(("127.0.0.2", 8081), handler)
        threading.Thread(target=foreign.serve_forever, daemon=True).start()
        self.addCleanup(foreign.server_close)
        self.addCleanup(foreign.shutdown)
        d = browser(self)
        d.get("http://127.0.0.2:8081/")
        until("the foreign page's POST", lambda: d.title == "sent", 10)
        self.assertFalse(state()["pm"]["silent"])
        # The console's own page may.
        status, _ = request("POST", "/command", {"Origin": "http://127.0.0.1:8080"},
                            b"command=silent")
        self.assertEqual(status, 200)
        until("silent", lambda: state()["pm"]["silent"], 5)

    def test_download_shows_again_offline(self):
        c, _, d = self.live()
        until("a log record", lambda: log_rows(d), 10)
        status, pcap = request("GET", "/capture.pcap")
        self.assertEqual(status, 200)
        counters = state()["counters"]
        path = os.path.join(tempfile.mkdtemp(prefix="drv-console-"), "seen.pcap")
        self.addCleanup(shutil.rmtree, os.path.dirname(path), True)
        with open(path, "wb") as f:
            f.write(pcap)
        offline = console(self, "--open", path, port=8090)
        d.get("http://127.0.0.1:8090/")
        until("the recording shown",
              lambda: d.find_element("id", "link").text == "recording", 10)
        self.assertFalse(d.find_element("id", "commands").is_displayed())
        shown = state(8090)["counters"]
        # Everything seen up to the download, and no more: nothing was sent or bound.
        for k in ("datagramsIn", "datagramsOut", "logRecords"):
            self.assertGreaterEqual(shown[k], 1, k)
            self.assertLessEqual(shown[k], state()["counters"][k], k)
            self.assertGreaterEqual(shown[k], counters[k], k)
        self.assertEqual(d.find_element("id", "domain-status").text, "up")
        self.assertTrue(timeline(d, "startup"))
        self.assertTrue(log_rows(d))
        status, _ = request("POST", "/command", {"Origin": "http://127.0.0.1:8090"},
                            b"command=silent", port=8090)
        self.assertEqual(status, 409)
        self.assertEqual(errors(d), [])
        self.assertIn(b"showing", offline.out)


class ConsoleKeepsUp(unittest.TestCase):
    """Pages that do not read cost the console a bounded amount: it keeps every datagram that
    the kernel gave it and counts what a page missed."""

    def test_stalled_pages_cost_nothing_on_the_wire_side(self):
        c = console(self)
        stalled = []
        for _ in range(10):
            s = socket.create_connection(("127.0.0.1", HTTP_PORT), timeout=10)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n")
            self.addCleanup(s.close)
            stalled.append(s)
        drops_before = udp_receive_errors()
        sent = 0

        def dropped():
            return udp_receive_errors() - drops_before

        # Bursts until the records outnumber the event ring (20000 events) whatever the kernel
        # drops of them.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as tx:
            for _ in range(40):
                for i in range(5000):
                    tx.sendto(b"$5_pdDrovane~INFO/1 2:flood %d\n" % (sent + i),
                              (h.LOCALHOST, h.MONITOR_PORT))
                sent += 5000
                until("every record of the burst counted",
                      lambda: state()["counters"]["logRecords"] + dropped() >= sent, 20)
                if state()["counters"]["logRecords"] > 25000:
                    break
        # Every record the kernel delivered is counted: received plus dropped is what was sent.
        self.assertEqual(state()["counters"]["logRecords"] + dropped(), sent)
        self.assertGreater(state()["counters"]["logRecords"], 25000)
        # A page that comes back from the first event finds the oldest gone, and is told so.
        s = socket.create_connection(("127.0.0.1", HTTP_PORT), timeout=10)
        self.addCleanup(s.close)
        s.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nLast-Event-ID: 0\r\n\r\n")
        got = b""
        deadline = time.monotonic() + 10
        while b"event: missed" not in got and time.monotonic() < deadline:
            got += s.recv(65536)
        m = re.search(rb'event: missed\ndata: \{"missed":(\d+)\}', got)
        self.assertIsNotNone(m, got[:400])
        self.assertGreater(int(m.group(1)), 0)
        # Stalled pages do not hold up its end.
        c.p.terminate()
        self.assertEqual(c.p.wait(timeout=15), 0)


class ConsoleCommandLine(unittest.TestCase):
    def run_console(self, *args, timeout=20):
        return subprocess.run(h.emulator() + [h.program("DRV_CONSOLE", "tools", "drovane-console")]
                              + list(args), stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=timeout)

    def test_usage_errors_and_what_it_cannot_run_with(self):
        with open(os.path.join(os.environ.get("DRV_SOURCE_DIR", "."), "CMakeLists.txt")) as f:
            version = re.search(r"project\(\w+ VERSION (\S+)", f.read()).group(1)
        run = self.run_console("--version")
        self.assertEqual((run.returncode, run.stdout, run.stderr),
                         (0, f"drovane-console {version}\n".encode(), b""))
        run = self.run_console("--help")
        self.assertEqual(run.returncode, 0)
        for word in (b"--http", b"--monitor", b"--open", b"--to", b"--silent", b"127.0.0.1:8080",
                     b"60421"):
            self.assertIn(word, run.stdout)
        cases = [
            # (arguments, a port held meanwhile, exit status, on standard error)
            (["--http", "localhost:8080"], None, 2, b"--http wants ADDRESS[:PORT]"),
            (["--http", "127.0.0.1:0"], None, 2, b"--http wants"),
            (["--period", "0"], None, 2, b"--period wants seconds from 0.01 to 3600"),
            (["--bogus"], None, 2, b"unknown or incomplete option '--bogus'"),
            (["--open", "/nonexistent.pcap"], None, 1, b"--open: cannot open /nonexistent.pcap"),
            ([], h.MONITOR_PORT, 1, b"cannot bind UDP 127.0.0.1:60421"),
            ([], h.PM_PORT, 1, b"cannot bind UDP 127.0.0.1:60001"),
        ]
        for args, port, status, text in cases:
            with self.subTest(args=args, held=port):
                held = h.udp_socket(port) if port else None
                try:
                    run = self.run_console(*args)
                finally:
                    if held:
                        held.close()
                self.assertEqual(run.returncode, status, run)
                self.assertIn(text, run.stderr)
                # Nothing said to open when it cannot run.
                self.assertNotIn(b"open http", run.stdout)

    def test_another_address_than_loopback_is_served_with_a_warning(self):
        for address, warned in (("127.0.0.1:8080", False), ("127.0.0.2:8080", False),
                                ("0.0.0.0:8080", True)):
            with self.subTest(address):
                c = Proc(self, [h.program("DRV_CONSOLE", "tools", "drovane-console"),
                                "--http", address])
                c.wait_line(f"open http://{address}/".encode())
                self.assertEqual(b"warning: serving on" in c.out, warned, c.out)
                c.stop()


class ConsolePages(unittest.TestCase):
    def test_at_most_sixteen_pages_and_each_gets_every_event(self):
        console(self)

        def open_events():
            s = socket.create_connection(("127.0.0.1", HTTP_PORT), timeout=10)
            self.addCleanup(s.close)
            s.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n")
            got = b""
            while b"\r\n\r\n" not in got:
                got += s.recv(4096)
            return s, got

        pages = [open_events() for _ in range(16)]
        for _, head in pages:
            self.assertTrue(head.startswith(b"HTTP/1.1 200"), head[:80])
        _, head = open_events()
        self.assertTrue(head.startswith(b"HTTP/1.1 503"), head[:80])
        # Every page open gets a record sent now.
        send_log(b"$5_pdDrovane~INFO/1 2:to every page\n")
        for s, got in pages:
            deadline = time.monotonic() + 5
            while b"to every page" not in got:
                self.assertLess(time.monotonic(), deadline, got[-300:])
                got += s.recv(65536)
        # A page that goes frees its place.
        pages[0][0].close()
        deadline = time.monotonic() + 10
        while True:
            _, head = open_events()
            if head.startswith(b"HTTP/1.1 200"):
                break
            self.assertLess(time.monotonic(), deadline, "no place freed")
            time.sleep(0.1)  # the console finds a page gone at its next write


def udp_receive_errors():
    """The namespace's count of UDP datagrams dropped for a full receive buffer."""
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    return int(rows[1][rows[0].index("RcvbufErrors")])


if __name__ == "__main__":
    unittest.main()
