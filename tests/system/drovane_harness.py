"""Runs the real pdDrovane for one test case and plays both of its peers with plain sockets.

Each case runs inside its own network namespace (tests/netns_run.sh), so the fixed ports are
private to it. pdDrovane starts in a fresh temporary working directory; the harness binds
127.0.0.1:60001 (platform manager) and 127.0.0.1:60421 (monitoring tool) before the start, so
that nothing sent at start-up is missed, and reads pdDrovane's standard output live.

All three inputs are read by one select() loop, standard output first and then the sockets.
Every item records the pass of the loop (`turn`) that read it. A datagram sent after a line
of standard output was read has a later turn than that line; a datagram sent before a line was
written has a turn no later than the line's; a line written before a datagram was sent has a
turn at most one later than the datagram's (it may be written just after its pass read standard
output). That lets a test check an order across channels without guessing at timing.
"""

import os
import random
import re
import select
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

PD_PORT = 60000
PM_PORT = 60001
MONITOR_PORT = 60421
LOCALHOST = "127.0.0.1"
DEPLOYMENT_ID = 0x44525631

PLATFORM_STATUS = 1
PLATFORM_STATUS_REQUEST = 2
UNKNOWN_OPERATION = 3
VERSIONED_DATA_PULL = 4

BEGIN, MIDDLE, END, BEGIN_END = 0x00, 0x10, 0x20, 0x30
PAYLOAD_SIZE = 65503
FRAGMENT_SIZE = 65507

PINFO_RELATIVE = "DeployedPinfo/Drovane/Drovane.dat"
BRELWICK_OUTPUT = "../Steps/4-ComponentImplementations/Drovane/Pinfo/Drovane.dat"

# Time fields of the log lines are read loosely: any (signed) decimal digits.
TIME = rb"-?\d+ -?\d+"
# The module instance's state lines on the monitoring channel: STATE_LINE + b"RUNNING".
STATE_LINE = b"$3_Drovane/Drovane_main_Instance:"


# What the thread layer prints when the process lacks the right to real-time scheduling: one
# line per thread started under the default policy instead, and one that names the missing
# right. Other threads print them, so they may fall between two lines of the module.
RT_FALLBACK_LINE = re.compile(rb"ERROR 1 - pthread_create\n|Create_Thread: no right to real-time")


def without_rt_fallback(lines):
    """`lines` (bytes lines with their ends) without the real-time fallback lines."""
    return [ln for ln in lines if not RT_FALLBACK_LINE.match(ln)]


def container_line(text: bytes):
    """Compiled pattern of one "$4_" line of pdDrovane carrying `text`."""
    return re.compile(rb"\$4_pdDrovane~Level1/" + TIME + b":" + re.escape(text))


# A heartbeat line, its seconds captured.
HEARTBEAT_TIME = re.compile(rb"\$4_pdDrovane~Level1/(\d+) \d+:alive - sent PD status\n")


# --- messages ---------------------------------------------------------------------------------

def eli(msg_id, payload=b"", pd=0, domain=2, version=2, seq=0, payload_size=None, mark=0xEC0A):
    """An ELI message: the 20-byte header (big-endian fields) and the payload."""
    size = len(payload) if payload_size is None else payload_size
    return struct.pack(">HBBIIII", mark, version, domain, pd, msg_id, size, seq) + payload


def status_payload(status, deployment_id=DEPLOYMENT_ID):
    return struct.pack(">I", status) + struct.pack("<I", deployment_id)


def fragment(body, part=BEGIN_END, plid=0, chid=1, counter=0):
    return bytes([(plid & 0x0F) | part, chid]) + struct.pack(">H", counter & 0xFFFF) + body


def single(message, plid=0, chid=1, counter=0):
    return fragment(message, BEGIN_END, plid, chid, counter)


def fragments(message, plid=0, chid=1, counter=0):
    """The datagrams of one message as pdDrovane's peers cut it: one BEGIN-END, or full
    fragments of PAYLOAD_SIZE bytes from a BEGIN on, the rest in the END."""
    if len(message) <= PAYLOAD_SIZE:
        return [fragment(message, BEGIN_END, plid, chid, counter)]
    parts = [message[i:i + PAYLOAD_SIZE] for i in range(0, len(message), PAYLOAD_SIZE)]
    codes = [BEGIN] + [MIDDLE] * (len(parts) - 2) + [END]
    return [fragment(p, c, plid, chid, counter + i) for i, (p, c) in enumerate(zip(parts, codes))]


def sized_request(size, pd=0):
    """A status request of `size` bytes in all, its ELI header counted: its payload is not read."""
    return eli(PLATFORM_STATUS_REQUEST, bytes(size - 20), pd=pd)


def expected_status_datagram(counter, status):
    """The exact 32-byte datagram pdDrovane sends as its PLATFORM_STATUS."""
    return (bytes([0x31, 0x01]) + struct.pack(">H", counter) +
            bytes.fromhex("EC0A0202 00000001 00000001 00000008 00000000") +
            struct.pack(">I", status) + struct.pack("<I", DEPLOYMENT_ID))


def decode(datagram):
    """(part, plid, chid, counter, ELI fields or None) of a single datagram."""
    if len(datagram) < 4:
        return None
    part, plid, chid = datagram[0] & 0x30, datagram[0] & 0x0F, datagram[1]
    counter = struct.unpack(">H", datagram[2:4])[0]
    body = datagram[4:]
    fields = None
    if len(body) >= 20:
        mark, version, domain, pd, msg_id, size, seq = struct.unpack(">HBBIIII", body[:20])
        fields = dict(mark=mark, version=version, domain=domain, pd=pd, id=msg_id, size=size,
                      seq=seq, payload=body[20:])
    return dict(part=part, plid=plid, chid=chid, counter=counter, eli=fields)


def is_status(datagram, status=None):
    d = decode(datagram)
    if not d or not d["eli"] or d["eli"]["id"] != PLATFORM_STATUS or d["eli"]["domain"] != 2:
        return False
    if status is None:
        return True
    return d["eli"]["payload"][:4] == struct.pack(">I", status)


# --- programs ---------------------------------------------------------------------------------

def emulator():
    return shlex.split(os.environ.get("DRV_EMULATOR", ""))


def program(env_name, *relative):
    """Path of a built program: from its own variable, else below DRV_BIN_DIR."""
    path = os.environ.get(env_name)
    if not path:
        base = os.environ.get("DRV_BIN_DIR", "")
        path = os.path.join(base, *relative) if base else ""
    if not path or not os.access(path, os.X_OK):
        raise unittest.SkipTest(f"{env_name} not built (looked for {path or 'nothing'})")
    return path


def pd_program():
    return program("DRV_PDDROVANE", "pdDrovane")


def brelwick_program():
    return program("DRV_BRELWICK", "Brelwick", "Brelwick")


_pinfo_cache = None


def generated_pinfo():
    """The bytes Brelwick writes, run from a temporary folder laid out as it expects."""
    global _pinfo_cache
    if _pinfo_cache is None:
        brelwick = brelwick_program()
        with tempfile.TemporaryDirectory(prefix="drv-brelwick-") as top:
            work = os.path.join(top, "Brelwick")
            os.makedirs(work)
            os.makedirs(os.path.join(top, "Steps/4-ComponentImplementations/Drovane/Pinfo"))
            run = subprocess.run(emulator() + [brelwick], cwd=work, stdin=subprocess.DEVNULL,
                                 capture_output=True, timeout=30)
            if run.returncode != 0:
                raise AssertionError(f"Brelwick exited {run.returncode}: {run.stdout!r}")
            with open(os.path.normpath(os.path.join(work, BRELWICK_OUTPUT)), "rb") as f:
                _pinfo_cache = f.read()
    return _pinfo_cache


def udp_socket(port, address=LOCALHOST):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.bind((address, port))
    s.setblocking(False)
    return s



def wait_until(condition, timeout, pause, failure):
    """Calls condition() until it gives a true value and returns that value, for at most
    `timeout` seconds; between two calls pause(left) waits for what may change it (reads what
    came, or sleeps a poll interval), given the `left` seconds still allowed. When the time is
    up, raises the test's failure (AssertionError) with the text that failure() gives."""
    deadline = time.monotonic() + timeout
    while True:
        result = condition()
        if result:
            return result
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(failure())
        pause(left)


def real_root():
    """True for root of the host, false also for root of a user namespace (unshare -r), which
    is already an unprivileged user outside it and has no other user to become."""
    if os.getuid() != 0:
        return False
    try:
        with open("/proc/self/uid_map") as f:
            return f.read().split() == ["0", "0", "4294967295"]
    except OSError:
        return True

class Item:
    __slots__ = ("turn", "when", "data")

    def __init__(self, turn, when, data):
        self.turn, self.when, self.data = turn, when, data


class Domain:
    """One pdDrovane process with its peers; always stopped by the test's cleanup.

    `pinfo`: True deploys the file that Brelwick writes, bytes deploy those bytes, None
    deploys nothing (the module then reports the missing file, which no other case minds).
    """

    def __init__(self, test, pinfo=None, pm=True, monitor=True):
        self.test = test
        self.exe = pd_program()
        self.pinfo = generated_pinfo() if pinfo is True else pinfo
        self.workdir = tempfile.mkdtemp(prefix="drv-pd-")
        test.addCleanup(shutil.rmtree, self.workdir, True)
        if self.pinfo:
            path = os.path.join(self.workdir, PINFO_RELATIVE)
            os.makedirs(os.path.dirname(path))
            with open(path, "wb") as f:
                f.write(self.pinfo)
        self.pm = udp_socket(PM_PORT) if pm else None
        self.mon = udp_socket(MONITOR_PORT) if monitor else None
        # A socket of its own for sending to pdDrovane, so replies and drops are told apart
        # from what the platform manager's port receives.
        self.tx = self.pm or socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for s in (self.pm, self.mon, self.tx):
            if s:
                test.addCleanup(s.close)
        self.out = bytearray()
        self.out_turns = []   # (turn, end offset in self.out) of each chunk read
        self.pm_rx = []
        self.mon_rx = []
        self.turn = 0
        self.proc = None
        self.eof = False

    # process

    def start(self, env=None, prefix=(), args=(), stderr=subprocess.STDOUT):
        """Starts pdDrovane; `env` adds variables to its environment, `prefix` is a command
        (and its arguments) that runs it, `args` are its arguments; standard error goes with
        standard output unless `stderr` names another file."""
        self.proc = subprocess.Popen(list(prefix) + emulator() + [self.exe] + list(args),
                                     cwd=self.workdir,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=stderr, start_new_session=True,
                                     env=dict(os.environ, **env) if env else None)
        self.test.addCleanup(self.stop)
        os.set_blocking(self.proc.stdout.fileno(), False)
        self.started = time.monotonic()
        return self

    def stop(self):
        if self.proc is None:
            return
        # SIGTERM first: a coverage build writes its counters on it. SIGKILL if it stays.
        for sig in (signal.SIGTERM, signal.SIGKILL):
            if self.proc.poll() is not None:
                break
            try:
                os.killpg(self.proc.pid, sig)
            except ProcessLookupError:
                break
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.proc = None

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    # the loop

    def pump(self, timeout):
        """One pass: waits at most `timeout` s for input, then reads all that is there."""
        fds = [s for s in (self.pm, self.mon) if s]
        pipe = self.proc.stdout if self.proc and not self.eof else None
        if pipe:
            fds.append(pipe)
        select.select(fds, [], [], max(0.0, timeout))
        self.turn += 1
        now = time.monotonic()
        if pipe:
            while True:
                try:
                    chunk = os.read(pipe.fileno(), 65536)
                except BlockingIOError:
                    break
                if not chunk:
                    self.eof = True
                    break
                self.out += chunk
                self.out_turns.append((self.turn, len(self.out)))
        for s, rx in ((self.pm, self.pm_rx), (self.mon, self.mon_rx)):
            while s:
                try:
                    data = s.recv(65536)
                except BlockingIOError:
                    break
                rx.append(Item(self.turn, now, data))

    def wait(self, condition, timeout, what):
        """Pumps until condition() gives a true value, for at most `timeout` seconds."""
        return wait_until(condition, timeout, lambda left: self.pump(min(left, 0.5)),
                          lambda: f"no {what} within {timeout} s\n--- stdout so far:\n"
                                  f"{self.out.decode(errors='replace')}")

    def settle(self):
        """Reads everything already queued, without waiting."""
        self.pump(0)

    def clear_of_heartbeat(self, need=1.5, timeout=10):
        """Returns when the next heartbeat is at least `need` seconds away, waiting for one first
        if it is due sooner.

        A heartbeat sends its status and then logs its line, so a window of datagrams and lines
        that opened or closed between the two would count the status without its line. Windows
        opened here stay clear of that. The heartbeat line carries the domain's own clock
        reading, the same wall clock as this host's, so the phase is known exactly.
        """
        self.settle()
        beats = list(HEARTBEAT_TIME.finditer(self.out))
        if beats and time.time() + need < int(beats[-1].group(1)) + 5:
            return
        start = len(self.out)
        self.wait_out(HEARTBEAT_TIME, timeout, start)
        self.settle()

    # standard output

    def find_out(self, pattern, start=0):
        if isinstance(pattern, str):
            pattern = pattern.encode()
        if isinstance(pattern, bytes):
            pattern = re.compile(re.escape(pattern))
        return pattern.search(self.out, start)

    def wait_out(self, pattern, timeout=10, start=0):
        """The first match of `pattern` (bytes/str literal or compiled regex) after `start`."""
        return self.wait(lambda: self.find_out(pattern, start), timeout, f"output {pattern!r}")

    def out_turn(self, offset):
        """Pass of the loop that read the byte at `offset` of standard output."""
        for turn, end in self.out_turns:
            if offset < end:
                return turn
        raise AssertionError(f"offset {offset} not read yet")

    def count_out(self, pattern, start=0, end=None):
        if isinstance(pattern, (bytes, str)):
            pattern = re.compile(re.escape(pattern if isinstance(pattern, bytes)
                                           else pattern.encode()))
        return len(pattern.findall(self.out, start, len(self.out) if end is None else end))

    # datagrams

    def wait_pm(self, count, timeout=10, what="datagrams on 60001"):
        self.wait(lambda: len(self.pm_rx) >= count, timeout, f"{count} {what}")
        return self.pm_rx[:count]

    def wait_mon(self, predicate, timeout=10, start=0, what="monitoring datagram"):
        def found():
            for item in self.mon_rx[start:]:
                if predicate(item.data):
                    return item
            return None
        return self.wait(found, timeout, what)

    def send(self, datagram, address=(LOCALHOST, PD_PORT)):
        self.tx.sendto(datagram, address)

    def wait_up(self, timeout=10):
        """Waits for the three start-up statuses and the first heartbeat line: this domain is
        up from then on, and every later heartbeat line has its own status datagram."""
        if self.pm:
            self.wait_pm(3, timeout, "start-up statuses")
        self.wait_out(container_line(b"alive - sent PD status\n"), timeout)

    def barrier(self, timeout=10):
        """Returns once pdDrovane has handled every datagram sent before this call.

        The receive thread handles datagrams one at a time, in order, and reassembly logs a
        MIDDLE that comes without a BEGIN whatever this domain's state. Cases therefore send no
        MIDDLE of their own to an empty slot; the slot used here (platform 15, channel 255) is
        one no case sends on.
        """
        start = len(self.out)
        self.send(fragment(b"\0" * 8, MIDDLE, plid=15, chid=255))
        return self.wait_out(b"MIDDLE received before BEGIN", timeout, start)


class DomainTest(unittest.TestCase):
    """Base for the cases: a Domain with its cleanup, and a few shared checks."""

    def domain(self, **kw):
        return Domain(self, **kw)

    def assertNoPmDatagrams(self, d, start, why):
        extra = [i.data.hex() for i in d.pm_rx[start:]]
        self.assertEqual(extra, [], why)

    def heartbeats_between(self, d, start, end=None):
        return d.count_out(container_line(b"alive - sent PD status\n"), start, end)


class OtherHost:
    """A second network namespace that plays another host, joined to this one by a veth pair
    on 198.18.0.0/15: this host is NEAR_ADDRESS, the other one FAR_ADDRESS. Made inside the
    case's own namespace and removed by the case's cleanups; where it cannot be made, the case
    is skipped with the reason."""

    NEAR_ADDRESS = "198.18.0.1"
    FAR_ADDRESS = "198.19.255.254"

    def __init__(self, test, name):
        if not shutil.which("ip"):
            test.skipTest("the ip tool is missing")
        pid = os.getpid()
        self.ns = f"{name}{pid}"
        near, far = f"{name[:5]}A{pid % 100000}", f"{name[:5]}B{pid % 100000}"
        steps = [
            ["ip", "netns", "add", self.ns],
            ["ip", "link", "add", near, "type", "veth", "peer", "name", far],
            ["ip", "link", "set", far, "netns", self.ns],
            ["ip", "addr", "add", f"{self.NEAR_ADDRESS}/15", "dev", near],
            ["ip", "link", "set", near, "up"],
            ["ip", "-n", self.ns, "addr", "add", f"{self.FAR_ADDRESS}/15", "dev", far],
            ["ip", "-n", self.ns, "link", "set", far, "up"],
            ["ip", "-n", self.ns, "link", "set", "lo", "up"],
        ]
        cleanups = {0: ["ip", "netns", "del", self.ns], 1: ["ip", "link", "del", near]}
        for i, step in enumerate(steps):
            run = subprocess.run(step, capture_output=True, text=True, timeout=20)
            if run.returncode != 0:
                test.skipTest(f"cannot make the other host ({' '.join(step)}): "
                              f"{run.stderr.strip()}")
            if i in cleanups:
                test.addCleanup(subprocess.run, cleanups[i], capture_output=True, timeout=20)

    def python(self, code, *args, **popen_args):
        """Starts `python3 -c code args...` on the other host."""
        return subprocess.Popen(["ip", "netns", "exec", self.ns, sys.executable, "-c", code]
                                + [str(a) for a in args], **popen_args)

    def send(self, datagram, port=60000):
        """Sends one datagram from the other host to this host's `port`."""
        code = ("import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                "s.sendto(bytes.fromhex(sys.argv[1]), (sys.argv[2], int(sys.argv[3])))")
        p = self.python(code, datagram.hex(), self.NEAR_ADDRESS, port)
        if p.wait(timeout=20) != 0:
            raise AssertionError(f"sending from the other host failed ({p.returncode})")


def seeded_random(seed):
    return random.Random(seed)


def thread_scheduling(pid):
    """{thread id: (name, policy, real-time priority)} of every thread of `pid`."""
    threads = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/stat") as f:
            stat = f.read()
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        # Fields 40 and 41 of stat (rt_priority, policy); fields[0] is field 3.
        threads[int(tid)] = (name, int(fields[41 - 3]), int(fields[40 - 3]))
    return threads
