"""Faults of the process around the protocol: a module restart racing the start-up, a standard
output reader that stalls or goes away, a file size limit, standard streams closed at start, a
FIFO at the PINFO path, a stop or a crash while lines are still buffered, resource limits that
leave the domain unable to send or receive and limits sized for the platform's own needs. Each
case runs the real pdDrovane (or the variant whose module fails its first START) alone in a
private network namespace (tests/netns_run.sh), through the system tests' harness.

DRV_FATAL_RUNS sets how many times the restart race is run (default 20).
"""

import fcntl
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "system"))
import drovane_harness as h  # noqa: E402

HEARTBEAT = h.container_line(b"alive - sent PD status\n")
STATE = b"$3_Drovane/Drovane_main_Instance:"
MIDDLE_LOGGED = b"MIDDLE received before BEGIN"
DROP_REPORT = re.compile(rb"Standard output: (\d+) lines dropped, the reader was too slow\n")
QEMU_SIGNAL_LINE = re.compile(rb"(?m)^qemu: uncaught target signal .*\n")
SANITIZER = re.compile(rb"ERROR: AddressSanitizer|WARNING: ThreadSanitizer|ERROR: LeakSanitizer|"
                       rb"runtime error:")
EXIT_NOT_UP = 3
MIDDLE_LINE = re.compile(rb"\$4_GENERIC~Level1/" + h.TIME +
                         rb":reassemble ERROR - MIDDLE received before BEGIN\n")
NO_WRITER = b"Standard output: no writer thread, a line the reader has no room for is dropped\n"
OVER_BUDGET = b"reassemble ERROR - partial messages over their budget"
# The platform's own threads by name: the main thread, the timer event handler and the module
# queue thread carry the queue thread's name, the timer signal thread the program's.
PLATFORM_THREADS = [b"Drovane_main_MQ"] * 3 + [b"ELI_RX", b"pdDrovane"]


def sanitized():
    """True when the programs run under a sanitizer, whose runtime needs threads and address
    space of its own beyond any limit sized for the platform."""
    return any(os.environ.get(v) for v in ("ASAN_OPTIONS", "TSAN_OPTIONS"))


def dropped_reported(out):
    return sum(int(m.group(1)) for m in DROP_REPORT.finditer(out))


def limited_pipe(size=4096):
    r, w = os.pipe()
    fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, size)
    return r, w


def read_to_end(fd, into):
    """Reads `fd` into the bytearray `into` on a thread of its own until end of file."""
    def run():
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                return
            into.extend(chunk)
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def read_slowly(fd, into, bytes_per_second):
    """Like read_to_end, at `bytes_per_second`: a small piece, then a pause on its schedule."""
    def run():
        started = time.monotonic()
        while True:
            chunk = os.read(fd, 128)
            if not chunk:
                return
            into.extend(chunk)
            pause = started + len(into) / bytes_per_second - time.monotonic()
            if pause > 0:
                time.sleep(pause)  # the reader's pace, not a wait for anything
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def rejected_fragment():
    """A MIDDLE with no BEGIN before it, on a slot no case uses: one log line, nothing kept."""
    return h.fragment(b"\0" * 8, h.MIDDLE, plid=15, chid=255)


def thread_names(pid):
    names = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm", "rb") as f:
                names.append(f.read().strip())
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that has just ended
    return names


def finish(d):
    """Stops a domain of a loop and frees its peer ports for the next one."""
    d.stop()
    for sock in (d.pm, d.mon):
        if sock:
            sock.close()


def tasks_of_user(uid):
    """The tasks (threads included) whose real user is uid: what its thread limit counts."""
    count = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for tid in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{tid}/status") as f:
                    uids = next(line for line in f if line.startswith("Uid:"))
                count += int(uids.split()[1]) == uid
        except (FileNotFoundError, ProcessLookupError, StopIteration):
            pass  # a task that has just ended
    return count


def status_request():
    return h.single(h.eli(h.PLATFORM_STATUS_REQUEST, pd=0))


class StreamsTest(h.DomainTest):

    def setUp(self):
        if h.emulator():
            self.skipTest("resource limits, descriptors and threads here belong to the emulator")

    def assert_answers(self, d, timeout=5.0):
        before = len(d.pm_rx)
        d.send(status_request())
        d.wait(lambda: any(h.is_status(i.data, 1) for i in d.pm_rx[before:]), timeout,
               "answer to a status request")

    def assert_heartbeat_on_monitor(self, d, timeout=8.0):
        start = len(d.mon_rx)
        d.wait_mon(lambda data: HEARTBEAT.search(data), timeout, start, "heartbeat datagram")

    def assert_clean(self, d):
        found = SANITIZER.search(bytes(d.out))
        self.assertIsNone(found, bytes(d.out[max(0, found.start() - 200):found.start() + 3000])
                          .decode(errors="replace") if found else "")


class Quiet(h.Domain):
    """A domain whose standard output goes where the case says, not to the harness's reader."""

    def __init__(self, test, stdout, preexec=None, **kw):
        super().__init__(test, **kw)
        self.stdout_target = stdout
        self.preexec = preexec
        self.eof = True  # the harness reads no standard output
        self.start_env = None

    def start(self):
        env = dict(os.environ, **self.start_env) if self.start_env else None
        self.proc = subprocess.Popen(h.emulator() + [self.exe], cwd=self.workdir,
                                     stdin=subprocess.DEVNULL, stdout=self.stdout_target,
                                     stderr=subprocess.STDOUT, start_new_session=True,
                                     preexec_fn=self.preexec, env=env)
        self.proc.stdout = open(os.devnull, "rb")  # what the harness's stop() closes
        if isinstance(self.stdout_target, int):
            os.close(self.stdout_target)  # the child's now: its reader sees the end with it
        self.test.addCleanup(self.stop)
        return self


def start_flooded(d, datagrams, started=lambda: None):
    """Starts `d`, waits for its start-up statuses (then calls `started`), sends it `datagrams`
    rejected fragments and waits until the first one is logged on the monitoring channel."""
    d.start()
    d.wait_pm(3, 20, "start-up statuses")
    started()
    for _ in range(datagrams):
        d.send(rejected_fragment())
    d.wait_mon(lambda data: MIDDLE_LOGGED in data, 10)


CORE_STOPS = (signal.SIGQUIT, signal.SIGXCPU)


def no_core():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class Ending(h.DomainTest):
    """An end by a signal while standard output still holds lines: a stop (SIGTERM, SIGINT and
    every other signal whose default action ends the process: a hang-up, the real-time limit's
    SIGXCPU, a stray SIGUSR1) or a crash. The lines reach the reader whole, or are counted, and
    the process ends as the signal ends it."""

    STOPS = [(s.name, s) for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT,
                                   signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGXCPU)]
    CRASHES = [("SIGSEGV", signal.SIGSEGV), ("SIGABRT", signal.SIGABRT)]

    def quiet(self):
        """A domain whose standard output is a small pipe that nobody reads yet (and that
        leaves no core file where its signal dumps one)."""
        r, w = limited_pipe()
        self.addCleanup(os.close, r)
        return Quiet(self, w, pinfo=True, preexec=no_core), r

    def flood(self, d, count, batch=100):
        """Starts `d` and has it form `count` lines of rejected fragments, each one seen on
        the monitor, in batches its receive buffer holds."""
        d.start()
        d.wait_pm(3, 20, "start-up statuses")
        for sent in range(batch, count + 1, batch):
            for _ in range(batch):
                d.send(rejected_fragment())
            d.wait(lambda: sum(MIDDLE_LOGGED in i.data for i in d.mon_rx) >= sent, 20,
                   f"{sent} rejected fragments on the monitor")

    def test_stop_with_a_busy_reader_writes_every_line_or_counts_it(self):
        for name, sig in self.STOPS:
            with self.subTest(signal=name):
                d, r = self.quiet()
                try:
                    self.flood(d, 3000)
                    os.killpg(d.proc.pid, sig)
                    got = bytearray()
                    reader = read_to_end(r, got)  # the reader comes back after the stop
                    self.assertEqual(d.proc.wait(timeout=20), -sig)
                    reader.join(20)
                    self.assertFalse(reader.is_alive(), "standard output was not closed")
                    text = bytes(got)
                    d.pump(0)
                    monitored = sum(MIDDLE_LOGGED in i.data for i in d.mon_rx)
                    written = len(MIDDLE_LINE.findall(text))
                    lost = dropped_reported(text)
                    self.assertLessEqual(written, monitored)
                    self.assertGreaterEqual(written + lost, monitored,
                                            f"{written} written, {lost} reported dropped")
                    self.assertGreater(lost, 0, "the flood fitted the buffer: nothing was tested")
                    self.assertTrue(text.endswith(b"\n"), text[-200:])
                    # Every rejected fragment's line is whole: none is cut by the next.
                    self.assertEqual(text.count(MIDDLE_LOGGED), written)
                finally:
                    finish(d)

    def test_stop_with_a_slow_reader_counts_every_line_it_could_not_write_and_reports_last(self):
        # A reader at 25 KB/s takes less than the buffer holds within the end's bound.
        for name, sig in [(n, s) for n, s in self.STOPS
                          if s in (signal.SIGHUP, signal.SIGUSR1, signal.SIGXCPU, signal.SIGQUIT,
                                   signal.SIGTERM)]:
            with self.subTest(signal=name):
                d, r = self.quiet()
                try:
                    self.flood(d, 3000)
                    os.killpg(d.proc.pid, sig)
                    got = bytearray()
                    reader = read_slowly(r, got, 25000)
                    self.assertEqual(d.proc.wait(timeout=20), -sig)
                    reader.join(20)
                    self.assertFalse(reader.is_alive(), "standard output was not closed")
                    text = bytes(got)
                    d.pump(0)
                    monitored = sum(MIDDLE_LOGGED in i.data for i in d.mon_rx)
                    written = len(MIDDLE_LINE.findall(text))
                    lost = dropped_reported(text)
                    self.assertGreaterEqual(written + lost, monitored,
                                            f"{written} written, {lost} reported dropped")
                    # (Under qemu-user the emulator's own line on the signal comes after.)
                    text = QEMU_SIGNAL_LINE.sub(b"", text)
                    last = text[text.rfind(b"\n", 0, len(text) - 1) + 1:]
                    self.assertRegex(last, DROP_REPORT, "the report is not the last line")
                finally:
                    finish(d)

    def test_stop_with_a_reader_that_never_reads_ends_within_the_drain_limit(self):
        # (Not the signals whose default dumps core: the time of the dump is not the drain's.)
        for name, sig in [(n, s) for n, s in self.STOPS if s not in CORE_STOPS]:
            with self.subTest(signal=name):
                d, _ = self.quiet()
                try:
                    self.flood(d, 3000)
                    os.killpg(d.proc.pid, sig)
                    try:
                        status = d.proc.wait(timeout=3)
                    except subprocess.TimeoutExpired:
                        self.fail(f"still running 3 s after {name}")
                    self.assertEqual(status, -sig)
                finally:
                    finish(d)

    def test_crash_writes_the_lines_logged_before_it(self):
        exe = os.environ.get("DRV_FAULT_PDDROVANE")
        if not exe or not os.path.exists(exe):
            self.skipTest("DRV_FAULT_PDDROVANE not built")
        numbered = re.compile(rb"fatal-once module: line (\d+)\n")
        for name, sig in self.CRASHES:
            with self.subTest(signal=name):
                r, w = limited_pipe()
                self.addCleanup(os.close, r)
                got = bytearray()
                reader = read_to_end(r, got)
                d = Quiet(self, w, pinfo=True, preexec=no_core)
                d.exe = exe
                go = os.path.join(d.workdir, "crash-now")
                d.start_env = {"DRV_FAULT_CRASH": str(int(sig)), "DRV_FAULT_CRASH_WHEN": go}
                try:
                    d.start()
                    # Started, standard output's writer included, before the module crashes.
                    d.wait_mon(lambda data: HEARTBEAT.search(data), 10, 0, "heartbeat datagram")
                    d.pump(0)
                    monitored_before = len(d.mon_rx)
                    open(go, "wb").close()
                    self.assertEqual(d.proc.wait(timeout=30), -sig)
                    reader.join(20)
                    self.assertFalse(reader.is_alive(), "standard output was not closed")
                    d.pump(0)
                    text = bytes(got)
                    lines = [int(n) for n in numbered.findall(text)]
                    self.assertEqual(lines, sorted(lines), "lines out of order")
                    # Every numbered line and the crash's own line is written or counted; the
                    # count may also hold the domain's own lines of that moment (a heartbeat),
                    # each of which also went to the monitor.
                    crash_line = (f"fatal-once module: crashing with signal {int(sig)}\n"
                                  .encode())
                    missing = 5000 - len(lines) + (0 if crash_line in text else 1)
                    others = dropped_reported(text) - missing
                    self.assertGreaterEqual(others, 0, text[-500:].decode(errors="replace"))
                    self.assertLessEqual(others, len(d.mon_rx) - monitored_before,
                                         text[-500:].decode(errors="replace"))
                    # The start-up's lines, long handed on, are there too.
                    self.assertRegex(text, HEARTBEAT)
                finally:
                    finish(d)


class FatalRestart(StreamsTest):
    """The module fails its first START: its restart on the queue thread creates a thread while
    the main thread is still creating the timer event handler and ELI_RX."""

    def test_restart_during_start_up_leaves_every_thread_in_place(self):
        exe = os.environ.get("DRV_FAULT_PDDROVANE")
        if not exe or not os.path.exists(exe):
            self.skipTest("DRV_FAULT_PDDROVANE not built")
        runs = int(os.environ.get("DRV_FATAL_RUNS", "20"))
        for run in range(runs):
            with self.subTest(run=run):
                d = self.domain(pinfo=True)
                d.exe = exe
                try:
                    d.start()
                    # The restart has started the fresh queue thread once this line is out.
                    d.wait_out(h.container_line(b"FAULT HANDLER NOT FOUND\n"), 20)
                    d.wait_up(20)
                    self.assert_answers(d)
                    # Main, the timer event handler and the fresh queue thread carry the queue
                    # thread's name; the failed queue thread has ended; one ELI_RX.
                    d.wait(lambda: sorted(n for n in thread_names(d.proc.pid)
                                          if n in (b"ELI_RX", b"Drovane_main_MQ")) ==
                           [b"Drovane_main_MQ"] * 3 + [b"ELI_RX"], 10,
                           f"the threads of a restarted domain (at first: {thread_names(d.proc.pid)})")
                    self.assertTrue(d.alive())
                    self.assert_clean(d)
                finally:
                    finish(d)  # frees the peer ports for the next run


class SlowReader(StreamsTest):

    def check_stalled_reader(self, d, read, started=lambda: None):
        """With `d` started and its reader stalled (`read` reads what it has, b"" at its end;
        `started` is called once the start-up is over): far more lines than the reader and the
        buffer hold cost lines, not heartbeats or answers; reading again brings what was kept in
        order, then one report of what was dropped, then the next line."""
        # Far more than the reader and the 64 KiB buffer hold; each one is logged.
        start_flooded(d, 3000, started)
        self.assert_answers(d)
        self.assert_heartbeat_on_monitor(d)
        self.assertTrue(d.alive())

        got = bytearray()
        stop = threading.Event()

        def read_all():
            while not stop.is_set():
                chunk = read()
                if not chunk:
                    return
                got.extend(chunk)
        t = threading.Thread(target=read_all, daemon=True)
        t.start()
        deadline = time.monotonic() + 20
        while not DROP_REPORT.search(got) and time.monotonic() < deadline:
            d.pump(0.2)
        report = DROP_REPORT.search(got)
        self.assertIsNotNone(report, bytes(got[-2000:]).decode(errors="replace"))
        self.assertGreater(int(report.group(1)), 0)
        self.assertEqual(len(DROP_REPORT.findall(got)), 1)
        mark = len(got)
        d.send(rejected_fragment())
        deadline = time.monotonic() + 10
        while MIDDLE_LOGGED not in got[mark:] and time.monotonic() < deadline:
            d.pump(0.2)
        self.assertIn(MIDDLE_LOGGED, got[mark:], "no line after the report")
        stop.set()
        text = bytes(got)
        self.assertEqual(text.count(MIDDLE_LOGGED), len(MIDDLE_LINE.findall(text)),
                         "a line was cut")
        d.out = got
        self.assert_clean(d)

    def test_reader_that_never_reads_costs_lines_not_heartbeats_or_answers(self):
        r, w = os.pipe()
        fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, 4096)
        d = Quiet(self, w, pinfo=True)
        reader = os.fdopen(r, "rb")
        self.addCleanup(reader.close)
        self.check_stalled_reader(d, lambda: os.read(r, 65536))

    def test_log_collector_socket_that_stops_reading_costs_lines_not_heartbeats(self):
        # A service manager's journal takes standard output through a stream socket. A small
        # buffer is charged per write, not per byte: 4096 bytes hold about ten lines, fewer
        # than the start-up writes before standard output has its writer (more without the
        # real-time right), which would be a loss of its own with a report of its own. So the
        # buffer is made small once the start-up is over, and nobody reads it from the start.
        mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(mine.close)
        d = Quiet(self, os.dup(theirs.fileno()), pinfo=True)

        def stall():
            theirs.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
            theirs.close()
        self.check_stalled_reader(d, lambda: mine.recv(65536), stall)


class GoneReader(StreamsTest):

    def test_reader_that_exits_costs_lines_not_the_process(self):
        r, w = os.pipe()
        d = Quiet(self, w, pinfo=True)
        d.start()
        # Like `pdDrovane | head -n 1`: one line read, then the reader is gone.
        with os.fdopen(r, "rb") as reader:
            reader.readline()
        for _ in range(50):
            d.send(rejected_fragment())
        d.wait_mon(lambda data: MIDDLE_LOGGED in data, 10)
        self.assert_heartbeat_on_monitor(d)
        self.assert_answers(d)
        self.assertTrue(d.alive(), f"ended with {d.proc.returncode}")

    def test_file_size_limit_costs_lines_not_the_process(self):
        limit = 16384

        def limited():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        d = Quiet(self, None, preexec=limited, pinfo=True)
        path = os.path.join(d.workdir, "stdout.log")
        d.stdout_target = open(path, "wb")
        self.addCleanup(d.stdout_target.close)
        start_flooded(d, 2000)  # about 140 KB of lines
        d.wait(lambda: os.path.getsize(path) >= limit - 200, 20, "the file at its size limit")
        for _ in range(200):
            d.send(rejected_fragment())
        self.assert_heartbeat_on_monitor(d)
        self.assert_answers(d)
        self.assertTrue(d.alive(), f"ended with {d.proc.returncode}")
        self.assertLessEqual(os.path.getsize(path), limit)
        d.stop()  # no write is under way while the file is read
        with open(path, "rb") as f:
            d.out = f.read()
        # The lines that did not fit are lost whole: the file ends with a whole line.
        self.assertTrue(d.out.endswith(b"\n"), d.out[-200:])
        self.assertEqual(d.out.count(MIDDLE_LOGGED), len(MIDDLE_LINE.findall(d.out)))
        self.assert_clean(d)


class ClosedStreams(StreamsTest):

    def test_closed_standard_streams_are_opened_on_dev_null(self):
        d = self.domain(pinfo=True)
        shell = ["sh", "-c", 'exec "$@" <&- >&- 2>&-', "sh"] + h.emulator() + [d.exe]
        d.proc = subprocess.Popen(shell, cwd=d.workdir, start_new_session=True,
                                  stdout=subprocess.DEVNULL)
        d.proc.stdout = open(os.devnull, "rb")
        d.eof = True
        self.addCleanup(d.stop)
        d.wait_pm(3, 20, "start-up statuses")
        self.assert_heartbeat_on_monitor(d)
        self.assert_answers(d)
        for fd in (0, 1, 2):
            self.assertEqual(os.readlink(f"/proc/{d.proc.pid}/fd/{fd}"), "/dev/null", fd)
        sockets = [fd for fd in os.listdir(f"/proc/{d.proc.pid}/fd")
                   if os.readlink(f"/proc/{d.proc.pid}/fd/{fd}").startswith("socket:")]
        self.assertGreaterEqual(len(sockets), 2)
        self.assertTrue(all(int(fd) > 2 for fd in sockets), sockets)


class FifoPinfo(StreamsTest):

    def test_fifo_at_the_pinfo_path_is_a_file_that_cannot_be_opened(self):
        d = self.domain(pinfo=None)
        path = os.path.join(d.workdir, h.PINFO_RELATIVE)
        os.makedirs(os.path.dirname(path))
        os.mkfifo(path)
        d.start()
        d.wait_out(h.container_line(
            b"FAILED TO OPEN PINFO FILE: DeployedPinfo/Drovane/Drovane.dat\n"), 20)
        d.wait_up(20)
        d.wait_mon(lambda data: data == STATE + b"RUNNING", 20, what="RUNNING")
        self.assert_answers(d)
        self.assertIn(b"invalid PINFO file", d.out)
        self.assert_clean(d)


class Limits(StreamsTest):
    """A domain that cannot send or cannot receive says what failed and ends with status 3;
    with enough of the resource it runs and answers. No limit leaves it running deaf or mute."""

    def run_limited(self, limit_args, uid=None):
        if uid is not None:
            # The thread limit counts every task of the user: the previous run must be gone.
            deadline = time.monotonic() + 10
            while tasks_of_user(uid) and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertEqual(tasks_of_user(uid), 0, "tasks of the limited user are left")
        d = self.domain(pinfo=True)
        cmd = ["prlimit"] + limit_args + ["--"]
        if uid is not None:
            cmd += ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"]
        d.proc = subprocess.Popen(cmd + [h.pd_program()], cwd=d.workdir,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, start_new_session=True)
        os.set_blocking(d.proc.stdout.fileno(), False)
        self.addCleanup(d.stop)
        deadline = time.monotonic() + 20
        while d.alive() and time.monotonic() < deadline:
            d.pump(0.2)
            if HEARTBEAT.search(d.out) and len(d.pm_rx) >= 3:
                break
        if not d.alive():
            d.proc.wait()
            while not d.eof:
                d.pump(0.2)
            return d, d.proc.returncode
        self.assert_answers(d)
        d.wait_mon(lambda data: HEARTBEAT.search(data), 10, 0, "heartbeat datagram")
        return d, None

    def check_limits(self, limits, uid, failures):
        seen_failures, ran = set(), 0
        for n in limits:
            with self.subTest(limit=n):
                d, status = self.run_limited(n, uid)
                text = bytes(d.out)
                if status is None:
                    ran += 1
                    self.assertEqual(sorted(x for x in thread_names(d.proc.pid)
                                            if x == b"ELI_RX"), [b"ELI_RX"])
                else:
                    self.assertEqual(status, EXIT_NOT_UP, text.decode(errors="replace"))
                    found = [f for f in failures if f in text]
                    self.assertTrue(found, text.decode(errors="replace"))
                    seen_failures.update(found)
                finish(d)
        return seen_failures, ran

    def start_own_user_with_nice(self, d, uid, limit_args, stdout):
        """Starts `d` as user `uid` with only CAP_SYS_NICE, as the service unit runs it, under
        the prlimit arguments `limit_args`; standard output goes to `stdout`."""
        deadline = time.monotonic() + 10
        while tasks_of_user(uid) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual(tasks_of_user(uid), 0, "tasks of the limited user are left")
        cmd = (["prlimit"] + limit_args +
               ["--", "setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups",
                "--inh-caps=+sys_nice", "--ambient-caps=+sys_nice",
                "--bounding-set=-all,+sys_nice", "--", h.pd_program()])
        d.proc = subprocess.Popen(cmd, cwd=d.workdir, stdin=subprocess.DEVNULL, stdout=stdout,
                                  stderr=subprocess.STDOUT, start_new_session=True)
        if stdout == subprocess.PIPE:
            os.set_blocking(d.proc.stdout.fileno(), False)
        else:
            os.close(stdout)  # the child's now
            d.proc.stdout = open(os.devnull, "rb")
            d.eof = True
        self.addCleanup(d.stop)

    def own_user(self):
        if shutil.which("setpriv") is None:
            self.skipTest("setpriv is missing")
        if not h.real_root():
            self.skipTest("needs root of the host, to run the domain as a user of its own")
        if sanitized():
            self.skipTest("a sanitizer's runtime needs tasks of its own beyond the platform's")
        # A user with no other process, so the thread limit counts this process alone.
        return 47000 + os.getpid() % 1000

    def test_task_limit_of_the_platforms_own_threads_runs_the_domain(self):
        uid = self.own_user()
        d = self.domain(pinfo=True)
        self.start_own_user_with_nice(d, uid, ["--nproc=5"], subprocess.PIPE)
        d.wait_pm(3, 20, "start-up statuses")
        self.assertTrue(all(h.is_status(i.data) for i in d.pm_rx[:3]))
        d.wait_out(HEARTBEAT, 20)
        self.assert_heartbeat_on_monitor(d)
        self.assert_answers(d)
        self.assertEqual(sorted(thread_names(d.proc.pid)), sorted(PLATFORM_THREADS))
        # The writer is what did not fit: the calling threads write, and say so once.
        d.wait_out(NO_WRITER, 5)
        self.assertEqual(d.count_out(NO_WRITER), 1)
        self.assertNotIn(b"Start-up failed", d.out)
        self.assertNotIn(b"ERROR 1 - pthread_create", d.out, "real-time scheduling refused")
        d.barrier()  # a line written after start-up still reaches the reader
        # Without the writer a stop still ends the process by its signal.
        os.killpg(d.proc.pid, signal.SIGTERM)
        self.assertEqual(d.proc.wait(timeout=10), -signal.SIGTERM)

    def test_without_the_writer_a_reader_that_stops_costs_lines_not_heartbeats(self):
        uid = self.own_user()
        d = self.domain(pinfo=True)
        # A pipe of the usual size, whose reader has fallen behind after the start-up: a pipe
        # of another user has no second, non-blocking descriptor, so only its free pages count.
        r, w = os.pipe()
        self.addCleanup(os.close, r)
        self.start_own_user_with_nice(d, uid, ["--nproc=5"], w)
        d.wait_pm(3, 20, "start-up statuses")
        self.assertEqual(sorted(thread_names(d.proc.pid)), sorted(PLATFORM_THREADS))
        for _ in range(30):  # far more than the pipe holds
            before = sum(MIDDLE_LOGGED in i.data for i in d.mon_rx)
            for _ in range(100):
                d.send(rejected_fragment())
            d.wait(lambda: sum(MIDDLE_LOGGED in i.data for i in d.mon_rx) >= before + 100, 20,
                   "a batch of rejected fragments on the monitor")
        start = len(d.mon_rx)
        d.wait_mon(lambda data: HEARTBEAT.search(data), 8, start, "heartbeat after the flood")
        self.assert_answers(d)

        got = bytearray()
        reader = read_to_end(r, got)
        deadline = time.monotonic() + 20
        while not DROP_REPORT.search(got) and time.monotonic() < deadline:
            d.send(rejected_fragment())
            d.pump(0.2)
        text = bytes(got)
        self.assertIn(NO_WRITER, text)
        self.assertGreater(dropped_reported(text), 0, text[-2000:].decode(errors="replace"))
        self.assertEqual(text.count(MIDDLE_LOGGED), len(MIDDLE_LINE.findall(text)),
                         "a line was cut")
        finish(d)
        reader.join(20)

    def test_address_space_limit_costs_partial_messages_not_the_process(self):
        if sanitized():
            self.skipTest("a sanitizer's runtime needs address space of its own")
        d = self.domain(pinfo=True)
        d.proc = subprocess.Popen(["prlimit", f"--as={24 << 20}", "--", h.pd_program()],
                                  cwd=d.workdir, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  start_new_session=True)
        os.set_blocking(d.proc.stdout.fileno(), False)
        self.addCleanup(d.stop)
        d.wait_up(20)
        # A BEGIN of full size that announces the largest message, on every slot but the one of
        # the request below: each one would hold 327515 bytes until its END.
        begin = h.eli(h.PLATFORM_STATUS_REQUEST, pd=0, payload_size=5 * h.PAYLOAD_SIZE - 20)
        begin += bytes(h.PAYLOAD_SIZE - len(begin))
        # (Platform 15 channel 255 is the barrier's; its place goes to a second BEGIN on the
        # first slot.)
        slots = [(p, c) for p in range(16) for c in range(256) if (p, c) not in ((3, 7), (15, 255))]
        slots.append(slots[0])
        self.assertEqual(len(slots), 4095)
        for i in range(0, len(slots), 5):  # as many as the receive buffer holds at once
            for plid, chid in slots[i:i + 5]:
                d.send(h.fragment(begin, h.BEGIN, plid=plid, chid=chid))
            d.barrier()
        self.assertTrue(d.alive(), f"ended with {d.proc.poll()}: {bytes(d.out[-500:])!r}")
        self.assertIn(OVER_BUDGET, d.out)

        size = 2 * h.PAYLOAD_SIZE + 77
        message = h.eli(h.PLATFORM_STATUS_REQUEST, bytes(size - 20), pd=0)
        before = len(d.pm_rx)
        for n, part in enumerate((h.BEGIN, h.MIDDLE, h.END)):
            d.send(h.fragment(message[n * h.PAYLOAD_SIZE:(n + 1) * h.PAYLOAD_SIZE], part,
                              plid=3, chid=7, counter=n))
        d.wait(lambda: any(h.is_status(i.data, 1) for i in d.pm_rx[before:]), 10,
               "answer to the three-fragment request")
        self.assertTrue(d.alive())

    def test_too_few_descriptors_for_the_send_socket(self):
        seen, ran = self.check_limits([[f"--nofile={n}"] for n in range(4, 9)], None,
                                      [b"Start-up failed: no send socket - errno = 24\n"])
        self.assertTrue(seen, "no limit left the domain without its send socket")
        self.assertGreater(ran, 0, "no limit was enough to run")

    def test_too_few_threads_for_the_receive_or_queue_thread(self):
        if shutil.which("setpriv") is None:
            self.skipTest("setpriv is missing")
        if not h.real_root():
            self.skipTest("needs root of the host, to run the domain as a user of its own")
        # A user with no other process, so the thread limit counts this process alone.
        uid = 47000 + os.getpid() % 1000
        failures = [b"Start-up failed: no receive thread (ELI_RX)\n",
                    b"Start-up failed: no module queue thread (Drovane_main_MQ)\n"]
        seen, ran = self.check_limits([[f"--nproc={n}"] for n in range(2, 10)], uid, failures)
        self.assertEqual(seen, set(failures), "a limit between the two threads was not found")
        self.assertGreater(ran, 0, "no limit was enough to run")


if __name__ == "__main__":
    unittest.main()
