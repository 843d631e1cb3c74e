"""The installed package on its target: run as root by the booted guest, under systemd as PID 1.

scripts/test-target puts this file on the run's input disk with the tree's wire helpers
(drovane_harness.py, test_pinfo.py), the armhf package and the hanging variant of the program;
the image's boot unit starts it through run-checks. Each check prints one result line,
"DRVT-RESULT <name> PASS|FAIL <detail>", on the console and on the results port the host reads;
everything else printed is diagnosis for the console log.

The checks run in order against one service, each leaving it as the next one expects: the
install, readiness and the wire, the journal, credentials and scheduling, the sandbox,
supervision, the watchdog, the package's removal, then a package built for another deployment
whose peers are across the guest's network link (the host's tools, driven through
host_peers.py at the link's far end), and last the 2038 rollover, which moves the clock past the
end of this userspace's 32-bit time and so must leave nothing after it but the power-off.
"""

import collections
import glob
import json
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import time
import traceback
import unittest

INPUT = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, INPUT)

import drovane_harness as h  # noqa: E402
from test_pinfo import REPORT  # noqa: E402

UNIT = "drovane.service"
PACKAGE = sorted(glob.glob(os.path.join(INPUT, "drovane_*_armhf.deb")))
HANG_PROGRAM = os.path.join(INPUT, "drv_hang_pdDrovane")
PINFO = "/etc/drovane/DeployedPinfo/Drovane/Drovane.dat"
RESULTS_PORT = "/dev/virtio-ports/drovane.results"

SCHED_FIFO = 1
# main 19, the timer signal thread 93, the queue thread, the timer event handler and ELI_RX 20,
# the standard output writer 1.
FIFO_PRIORITIES = collections.Counter({1: 1, 19: 1, 20: 3, 93: 1})
CAP_SYS_NICE = 1 << 23
# systemd's range of dynamic users.
DYNAMIC_UIDS = range(61184, 65520)

HEARTBEAT_LINE = re.compile(rb"\A" + h.container_line(b"alive - sent PD status\n").pattern
                            + rb"\Z")
BARRIER_LINE = b"MIDDLE received before BEGIN"
# A second address of this host that is not loopback: the unit's IPAddressAllow=localhost
# must keep the service from ever seeing a datagram from it.
DUMMY_ADDRESS = "10.213.0.1"
# The network link's deployment: its package, and the addresses and ports of both ends.
ACROSS = os.path.join(INPUT, "across-hosts")
ACROSS_PACKAGE = sorted(glob.glob(os.path.join(ACROSS, "drovane_*_armhf.deb")))
# 2038-01-19 03:14:07 UTC, the last second a signed 32-bit time_t holds.
LAST_32_BIT_SECOND = 2**31 - 1


def run(*cmd, check=True, timeout=120, **kw):
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout,
                       stdin=subprocess.DEVNULL, **kw)
    if check and p.returncode != 0:
        raise AssertionError(f"{' '.join(cmd)} exited {p.returncode}: {p.stdout}{p.stderr}")
    return p


def show(prop, unit=UNIT):
    return run("systemctl", "show", "-p", prop, "--value", unit).stdout.strip()


def seconds(span):
    """Seconds of a systemd time span as `systemctl show` prints it ("5s", "1min 30s", "500ms";
    "0" or "infinity" when unset)."""
    if span in ("", "0", "infinity"):
        return None
    units = {"us": 1e-6, "ms": 1e-3, "s": 1, "min": 60, "h": 3600}
    parts = re.findall(r"([0-9.]+)(us|ms|min|s|h)", span)
    assert parts and "".join(n + u for n, u in parts) == span.replace(" ", ""), span
    return sum(float(n) * units[u] for n, u in parts)


def main_pid():
    return int(show("MainPID"))


def journal(*args):
    """The unit's journal records, as {field: value} dicts."""
    out = run("journalctl", "--no-pager", "-o", "json", *args).stdout
    return [json.loads(ln) for ln in out.splitlines() if ln.strip()]


def message(rec):
    m = rec.get("MESSAGE", "")
    # journald gives a message that is not valid UTF-8 as a list of bytes.
    return bytes(m).decode(errors="replace") if isinstance(m, list) else m


def unit_messages(invocation=None):
    args = ["-u", UNIT] if invocation is None else [f"_SYSTEMD_INVOCATION_ID={invocation}"]
    return [message(r) for r in journal(*args)]


def program_messages(invocation):
    """What the program itself wrote, in order, one record per line (systemd's own records
    about the unit are left out)."""
    return [message(r) for r in journal(f"_SYSTEMD_INVOCATION_ID={invocation}")
            if r.get("_TRANSPORT") == "stdout"]


def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for ln in f:
            key, _, value = ln.partition(":")
            fields[key] = value.strip()
    return fields


# The program's file names. Its main thread renames itself (Drovane_main_MQ), and so the process,
# so its name says nothing: the executable does.
PROGRAMS = ("pdDrovane", "drv_hang_pdDrovane")


def pd_processes():
    """The processes that run the program, the hanging variant included, by their executable."""
    found = []
    for exe in glob.glob("/proc/[0-9]*/exe"):
        try:
            # A file removed while it runs (a purge) reads as "PATH (deleted)".
            path = os.readlink(exe).removesuffix(" (deleted)")
        except OSError:
            continue
        if os.path.basename(path) in PROGRAMS:
            found.append(int(exe.split("/")[2]))
    return sorted(found)


def wait_until(condition, timeout, what):
    """Polls `condition` (a state of systemd or of /proc, which offers nothing to wait on) every
    0.2 s for at most `timeout` s."""
    return h.wait_until(condition, timeout, lambda left: time.sleep(min(left, 0.2)),
                        lambda: f"no {what} within {timeout} s")


# --- the platform manager and monitoring tool of the guest -----------------------------------

class Peer(h.Domain):
    """The two peers of the service, on 127.0.0.1:60001 and :60421 of the guest, without a
    process of their own: the harness's domain whose program systemd starts instead."""

    def stop_peer(self):
        """Frees the two ports for a domain of the harness's own."""
        for s in (self.pm, self.mon):
            s.close()
        self.pm = self.mon = None

    def statuses(self, start=0):
        return [i for i in self.pm_rx[start:] if h.is_status(i.data)]

    def heartbeat_lines(self, start=0):
        return [i for i in self.mon_rx[start:] if HEARTBEAT_LINE.match(i.data)]

    def wait_startup(self, start, timeout):
        """The three start-up statuses of a (re)started domain, from pm_rx[start] on: a status
        down (heartbeats of a domain that is still going, all up, may come before it) and the
        next two, which must be up."""
        def found():
            statuses = self.statuses(start)
            downs = [n for n, i in enumerate(statuses) if h.is_status(i.data, 0)]
            return statuses[downs[0]:downs[0] + 3] if downs and len(statuses) >= downs[0] + 3 \
                else None
        items = self.wait(found, timeout, "three start-up statuses")
        got = [i.data for i in items]
        assert [h.is_status(d, s) for d, s in zip(got, (0, 1, 1))] == [True] * 3, \
            [d.hex() for d in got]
        return items

    def answers(self, *datagrams, sender=None, address=(h.LOCALHOST, h.PD_PORT)):
        """Statuses that answer `datagrams` and are not heartbeats.

        The window opens just after a heartbeat line and closes at the first heartbeat line
        after the barrier, so every heartbeat inside it has both its status and its line there.
        """
        mon = len(self.mon_rx)
        self.wait(lambda: self.heartbeat_lines(mon), 15, "heartbeat line")
        self.settle()
        pm, mon = len(self.pm_rx), len(self.mon_rx)
        for datagram in datagrams:
            (sender or self.tx).sendto(datagram, address)
        self.send(h.fragment(b"\0" * 8, h.MIDDLE, plid=15, chid=255))
        self.wait(lambda: any(BARRIER_LINE in i.data for i in self.mon_rx[mon:]), 30,
                  "barrier line")
        after = len(self.mon_rx)
        self.wait(lambda: self.heartbeat_lines(after), 15, "heartbeat after the barrier")
        self.settle()
        statuses = self.statuses(pm)
        beats = len(self.heartbeat_lines(mon))
        return statuses[beats:] if len(statuses) >= beats else None


class RemotePeer:
    """The host's drovane-pm and drovane-monitor at the link's far end, run by host_peers.py,
    which tells over its control connection every line they print: the statuses drovane-pm
    received and the datagrams drovane-monitor got (its --json records, the bytes in "raw")."""

    PM_STATUS = re.compile(r"^recv PLATFORM_STATUS from PD \d+ status (\d+) ")

    def __init__(self, tc, link):
        self.tc = tc
        self.buf = b""
        self.pm_lines, self.mon_lines = [], []
        self.pm_rx = []    # the status of each PLATFORM_STATUS drovane-pm printed, in order
        self.mon_rx = []   # each datagram drovane-monitor got, as bytes
        self.answers_rx = []
        address = (link["foreign"], link["control_port"])
        deadline = time.monotonic() + 30
        while True:
            try:
                self.sock = socket.create_connection(address, timeout=2)
                break
            except OSError as e:
                if time.monotonic() > deadline:
                    raise AssertionError(f"no connection to the host's end of the link "
                                         f"{address}: {e}")
                time.sleep(0.5)
        tc.addCleanup(self.sock.close)

    def pump(self, timeout):
        if select.select([self.sock], [], [], max(0.0, timeout))[0]:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("the host's end of the link closed the connection")
            self.buf += chunk
        while b"\n" in self.buf:
            line, self.buf = self.buf.split(b"\n", 1)
            msg = json.loads(line)
            if msg["op"] != "line":
                self.answers_rx.append(msg)
            elif msg["tool"] == "pm":
                self.pm_lines.append(msg["text"])
                m = self.PM_STATUS.match(msg["text"])
                if m:
                    self.pm_rx.append(int(m.group(1)))
            else:
                self.mon_lines.append(msg["text"])
                try:
                    rec = json.loads(msg["text"])
                except ValueError:
                    continue  # a banner
                if isinstance(rec, dict) and "raw" in rec:
                    self.mon_rx.append(rec["raw"].encode("latin-1"))

    def wait(self, condition, timeout, what):
        return h.wait_until(condition, timeout, lambda left: self.pump(min(left, 0.5)),
                            lambda: f"no {what} within {timeout} s at the host's tools; "
                                    f"drovane-pm's last lines: {self.pm_lines[-5:]}; "
                                    f"drovane-monitor's: {self.mon_lines[-5:]}")

    def settle(self):
        """What the tools printed up to now: their lines come through a pipe each and the link,
        so a little later than the datagrams they stand for."""
        end = time.monotonic() + 0.5
        while time.monotonic() < end:
            self.pump(end - time.monotonic())

    def ask(self, op, timeout=30, **fields):
        self.sock.sendall(json.dumps(dict(op=op, **fields)).encode() + b"\n")
        n = len(self.answers_rx)
        answer = self.wait(lambda: self.answers_rx[n:], timeout, f"answer to {op}")[0]
        if answer["op"] == "error":
            raise AssertionError(f"the host's end of the link, {op}: {answer['text']}")
        return answer

    def heartbeat_lines(self, start=0):
        return [d for d in self.mon_rx[start:] if HEARTBEAT_LINE.match(d)]

    def wait_startup(self, start, timeout):
        """As Peer.wait_startup, from the statuses drovane-pm printed."""
        def found():
            got = self.pm_rx[start:]
            return got[got.index(0):got.index(0) + 3] if 0 in got and \
                len(got) >= got.index(0) + 3 else None
        got = self.wait(found, timeout, "three start-up statuses")
        self.tc.assertEqual(got, [0, 1, 1], "start-up statuses down, up, up")

    def answers(self, send, barrier):
        """Statuses that answer what `send()` sends and are not heartbeats, counted as
        Peer.answers does: a heartbeat's status comes before its line, so statuses minus
        heartbeat lines between a heartbeat line and the first after `barrier()`'s line."""
        mon = len(self.mon_rx)
        self.wait(lambda: self.heartbeat_lines(mon), 15, "heartbeat line")
        self.settle()
        pm, mon = len(self.pm_rx), len(self.mon_rx)
        send()
        barrier()
        self.wait(lambda: any(BARRIER_LINE in d for d in self.mon_rx[mon:]), 30, "barrier line")
        after = len(self.mon_rx)
        self.wait(lambda: self.heartbeat_lines(after), 15, "heartbeat after the barrier")
        self.settle()
        statuses = self.pm_rx[pm:]
        beats = len(self.heartbeat_lines(mon))
        return statuses[beats:] if len(statuses) >= beats else None


def network_interface():
    """The guest's virtio network card (virtio_net, from the kernel's modules)."""
    def found():
        for path in glob.glob("/sys/class/net/*/device/driver"):
            if os.path.basename(os.path.realpath(path)) == "virtio_net":
                return path.split("/")[4]
        run("modprobe", "virtio_net", check=False)
        return None
    return wait_until(found, 30, "virtio network card")


def five_fragment_request():
    size = 4 * h.PAYLOAD_SIZE + 123
    message = h.eli(h.PLATFORM_STATUS_REQUEST, bytes(range(256)) * (size // 256 + 1), pd=0,
                    payload_size=size - 20)[:size]
    parts = [h.BEGIN, h.MIDDLE, h.MIDDLE, h.MIDDLE, h.END]
    p = h.PAYLOAD_SIZE
    return [h.fragment(message[i * p:(i + 1) * p], part, plid=2, chid=9, counter=700 + i)
            for i, part in enumerate(parts)]


# --- the checks ----------------------------------------------------------------------------

CHECKS = []


def check(name):
    def register(fn):
        CHECKS.append((name, fn))
        return fn
    return register


class State:
    peer = None         # the Peer, bound before the install and kept for the whole run
    invocation = None   # the service's current invocation


S = State()


@check("install")
def check_install(tc):
    machine = os.uname().machine
    tc.assertRegex(machine, r"^armv7", "not an ARMv7 kernel")
    tc.assertEqual(len(PACKAGE), 1, PACKAGE)
    pm = len(S.peer.pm_rx)
    run("dpkg", "-i", PACKAGE[0])
    active = run("systemctl", "is-active", UNIT, check=False).stdout.strip()
    enabled = run("systemctl", "is-enabled", UNIT, check=False).stdout.strip()
    tc.assertEqual(active, "inactive")
    tc.assertEqual(enabled, "disabled")
    tc.assertEqual(show("ExecMainStartTimestampMonotonic"), "0", "the unit was started")
    tc.assertEqual(pd_processes(), [])
    S.peer.settle()
    tc.assertEqual(S.peer.pm_rx[pm:], [], "datagrams from a domain nobody started")
    return f"uname -m {machine}; installed, {active}, {enabled}, no process"


@check("readiness and wire")
def check_readiness(tc):
    p = S.peer
    pm = len(p.pm_rx)
    run("systemctl", "start", UNIT, timeout=180)
    S.invocation = show("InvocationID")
    # What the install check's "no process" relies on finds the service's process.
    tc.assertEqual(pd_processes(), [main_pid()], "the running service not found by its program")
    # Ready means the second "up" status has gone out already, and a request sent right then
    # is answered. A unit that does not wait for readiness fails this check, after the rest of
    # it has run.
    p.settle()
    at_return = [i.data for i in p.statuses(pm)]
    before = len(p.pm_rx)
    p.send(h.single(h.eli(h.PLATFORM_STATUS_REQUEST, pd=0)))
    p.wait_startup(pm, 30)
    p.wait(lambda: len(p.statuses(before)) >= 1, 10, "answer right after start")
    not_ready = []
    if show("Type") != "notify":
        not_ready.append(f"Type={show('Type')}")
    print(f"statuses out when systemctl start returned: {len(at_return)}", flush=True)
    if not (len(at_return) >= 2 and h.is_status(at_return[0], 0)
            and h.is_status(at_return[1], 1)):
        not_ready.append(f"systemctl start returned with {len(at_return)} of the statuses "
                         f"down, up sent")
    beats = len(p.heartbeat_lines())
    p.wait(lambda: len(p.heartbeat_lines()) >= beats + 2, 20, "two more heartbeat lines")
    one = p.answers(h.single(h.eli(h.PLATFORM_STATUS_REQUEST, pd=0)))
    tc.assertIsNotNone(one)
    tc.assertEqual(len(one), 1, [i.data.hex() for i in one])
    tc.assertTrue(h.is_status(one[0].data, 1))
    frags = five_fragment_request()
    tc.assertEqual([len(f) for f in frags], [h.FRAGMENT_SIZE] * 4 + [123 + 4])
    five = p.answers(*frags)
    tc.assertIsNotNone(five)
    tc.assertEqual(len(five), 1, [i.data.hex() for i in five])
    tc.assertTrue(h.is_status(five[0].data, 1))
    tc.assertEqual(not_ready, [], "not ready when systemctl start returned")
    return (f"ready with {len(at_return)} statuses out; start-up statuses down, up, up; "
            f"heartbeats; a request of 1 and of 5 fragments each answered once")


@check("journal")
def check_journal(tc):
    report = [ln.decode().rstrip("\n") for ln in REPORT]
    # The module reports from its own thread, at its own pace.
    wait_until(lambda: sum(m == report[-1] for m in program_messages(S.invocation))
               >= report.count(report[-1]), 60, "PINFO report in the journal")
    messages = program_messages(S.invocation)
    module = [m for m in messages if not m.startswith("$4_")]
    found = [m for m in module if m in report]
    tc.assertEqual(found, report, messages)
    containers = [m for m in messages if m.startswith("$4_")]
    beats = [m for m in containers if HEARTBEAT_LINE.match((m + "\n").encode())]
    tc.assertGreaterEqual(len(beats), 3, containers)
    # One record per line: no record holds a line end or more than one container line.
    tc.assertEqual([m for m in messages if "\n" in m or m.count("$4_") > 1], [])
    # Each line the monitoring tool got is one record of the journal, the same text.
    for item in S.peer.heartbeat_lines():
        text = item.data.decode().rstrip("\n")
        tc.assertIn(text, containers)
    return f"PINFO report ({len(report)} lines) and {len(containers)} container lines, one record each"


@check("credentials and scheduling")
def check_credentials(tc):
    pid = main_pid()
    st = proc_status(pid)
    uid = int(st["Uid"].split()[0])
    # What the service manager says it applied, then what the kernel holds for the process.
    declared = {p: show(p) for p in ("DynamicUser", "UID", "NoNewPrivileges",
                                     "CapabilityBoundingSet", "AmbientCapabilities")}
    tc.assertEqual(declared, {"DynamicUser": "yes", "UID": str(uid), "NoNewPrivileges": "yes",
                              "CapabilityBoundingSet": "cap_sys_nice",
                              "AmbientCapabilities": "cap_sys_nice"})
    tc.assertIn(uid, DYNAMIC_UIDS)
    tc.assertEqual(set(st["Uid"].split()), {str(uid)})
    with open("/etc/passwd") as f:
        tc.assertNotIn(f":{uid}:", f.read(), "not a dynamic user")
    for cap in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
        tc.assertEqual(int(st[cap], 16), CAP_SYS_NICE, f"{cap} {st[cap]}")
    tc.assertEqual(st["NoNewPrivs"], "1")
    tc.assertEqual(st["Seccomp"], "2", "no seccomp filter")
    threads = h.thread_scheduling(pid)
    print("threads (name, policy, priority):", sorted(threads.values()), flush=True)
    tc.assertTrue(all(policy == SCHED_FIFO for _, policy, _ in threads.values()), threads)
    tc.assertEqual(collections.Counter(p for _, _, p in threads.values()), FIFO_PRIORITIES,
                   threads)
    sec = run("systemd-analyze", "security", "--no-pager", UNIT, check=False)
    print(sec.stdout[-2000:], sec.stderr, flush=True)
    m = re.search(r"Overall exposure level for drovane.service: ([0-9.]+)", sec.stdout)
    tc.assertIsNotNone(m, sec.stdout + sec.stderr)
    tc.assertLessEqual(float(m.group(1)), 2.0)
    return (f"uid {uid} (dynamic), capabilities CAP_SYS_NICE only, no new privileges, seccomp, "
            f"{len(threads)} threads FIFO at {sorted(p for _, _, p in threads.values())}, "
            f"exposure {m.group(1)}")


def write_probe(pid, path, as_service_user):
    """Whether a file can be made at `path` from inside the mount namespace of `pid`, as its
    user (or as root of that namespace)."""
    cmd = ["nsenter", f"--target={pid}", "--mount"]
    if as_service_user:
        st = proc_status(pid)
        cmd += [f"--setuid={st['Uid'].split()[0]}", f"--setgid={st['Gid'].split()[0]}"]
    p = run(*cmd, "sh", "-c", f': > "{path}" && rm -f "{path}"', check=False)
    return p.returncode == 0, (p.stderr or p.stdout).strip()


@check("sandbox")
def check_sandbox(tc):
    p = S.peer
    run("ip", "link", "add", "drvdummy0", "type", "dummy")
    tc.addCleanup(run, "ip", "link", "del", "drvdummy0", check=False)
    run("ip", "addr", "add", f"{DUMMY_ADDRESS}/24", "dev", "drvdummy0")
    run("ip", "link", "set", "drvdummy0", "up")
    away = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    tc.addCleanup(away.close)
    away.bind((DUMMY_ADDRESS, 0))
    request = h.single(h.eli(h.PLATFORM_STATUS_REQUEST, pd=0))
    # The kernel drops it before the program could see it: no answer, though the barrier
    # behind it, from loopback, was handled.
    dropped = p.answers(request, sender=away, address=(DUMMY_ADDRESS, h.PD_PORT))
    tc.assertEqual(dropped, [], "the service answered a datagram from a non-loopback address")
    # From loopback the same request is answered, in the same way of counting.
    answered = p.answers(request)
    tc.assertEqual(len(answered or []), 1)
    # And the program's own sender filter takes the dummy's address as this host's: run
    # outside the service, the same program answers it. The service's peer sockets stay and
    # hear it.
    run("systemctl", "stop", UNIT)
    with open(PINFO, "rb") as f:
        pinfo = f.read()
    os.environ["DRV_PDDROVANE"] = "/usr/bin/pdDrovane"
    free = h.Domain(tc, pinfo=pinfo, pm=False, monitor=False)
    free.tx = away
    pm = len(p.pm_rx)
    free.start()
    p.wait_startup(pm, 30)
    unsandboxed = p.answers(request, sender=away, address=(DUMMY_ADDRESS, h.PD_PORT))
    free.stop()
    tc.assertEqual(len(unsandboxed or []), 1, "outside the service, no answer either")
    pm = len(p.pm_rx)
    run("systemctl", "start", UNIT, timeout=180)
    S.invocation = show("InvocationID")
    p.wait_startup(pm, 60)

    pid = main_pid()
    os.makedirs("/home/drv-probe", exist_ok=True)
    tc.addCleanup(shutil.rmtree, "/home/drv-probe", True)
    for path in ("/etc/drv-probe", "/etc/drovane/drv-probe", "/home/drv-probe/x"):
        # Outside the service's namespace, root writes there.
        ok, why = write_probe(1, path, False)
        tc.assertTrue(ok, f"the probe itself cannot write {path}: {why}")
        for as_user in (True, False):
            ok, why = write_probe(pid, path, as_user)
            tc.assertFalse(ok, f"{path} writable in the service's namespace "
                               f"({'its user' if as_user else 'root'})")
            print(f"write {path} in the service's namespace: refused ({why})", flush=True)
    return (f"a request from {DUMMY_ADDRESS} never answered, from 127.0.0.1 answered; "
            f"/etc and /home not writable in its namespace, by its user or root")


@check("supervision")
def check_supervision(tc):
    p = S.peer
    old = main_pid()
    old_invocation = show("InvocationID")
    restarts = int(show("NRestarts"))
    restart_sec = seconds(show("RestartUSec"))
    tc.assertIsNotNone(restart_sec, "the unit sets no RestartSec")
    # What came in while the checks before this one looked elsewhere is read first: the lines
    # counted from here on are logged from here on.
    p.settle()
    pm, mon_start = len(p.pm_rx), len(p.mon_rx)
    killed_at = time.monotonic()
    run("systemctl", "kill", "--kill-who=main", "--signal=SIGSEGV", UNIT)
    wait_until(lambda: main_pid() not in (0, old), 60, "restarted service")
    started_us = int(show("ExecMainStartTimestampMonotonic"))
    delay = started_us / 1e6 - killed_at
    tc.assertEqual(int(show("NRestarts")), restarts + 1)
    p.wait_startup(pm, 60)
    print(f"restart after SIGSEGV: expected {restart_sec} s (RestartSec), actual {delay:.2f} s",
          flush=True)
    tc.assertGreaterEqual(delay, restart_sec - 0.5)
    tc.assertLess(delay, restart_sec + 5)
    tc.assertTrue(any("status=11/SEGV" in m for m in unit_messages()),
                  "the journal does not name the SIGSEGV")
    S.invocation = show("InvocationID")

    # Stop: the lines the program logged up to the stop, the last one included, are in the
    # journal. The barrier's line is logged by ELI_RX; it reaches the monitoring tool when it is
    # logged and standard output through the writer, and the stop follows at once.
    p.wait(lambda: len(p.heartbeat_lines(pm)) >= 1, 15, "heartbeat after the restart")
    mon = len(p.mon_rx)
    p.send(h.fragment(b"\0" * 8, h.MIDDLE, plid=15, chid=255))
    p.wait(lambda: any(BARRIER_LINE in i.data for i in p.mon_rx[mon:]), 30, "barrier line")
    stop_at = time.monotonic()
    run("systemctl", "stop", UNIT, timeout=120)
    tc.assertEqual(show("ActiveState"), "inactive")
    tc.assertEqual(show("Result"), "success")
    tc.assertEqual(pd_processes(), [], "a process left after the stop")
    p.settle()
    logged = [(i.when, i.data.decode(errors="replace").rstrip("\n"))
              for i in p.mon_rx[mon_start:] if i.data.startswith(b"$4_")]
    # A line the crashed process logged just before its end is in its own invocation's records.
    in_journal = program_messages(old_invocation) + program_messages(S.invocation)
    tc.assertTrue(any(BARRIER_LINE.decode() in ln for _, ln in logged), logged)
    missing = [ln for when, ln in logged if when < stop_at and ln not in in_journal]
    tc.assertEqual(missing, [], "lines logged before the stop are not in the journal (the "
                                "journal's last records: {})".format(in_journal[-8:]))
    # A line logged while the stop is on its way (a heartbeat of that moment) reaches the
    # monitoring tool at once, but standard output takes no more lines once the stop has begun:
    # such a line is in the journal or counted in its drop report.
    late = [ln for when, ln in logged if when >= stop_at and ln not in in_journal]
    dropped = sum(int(m.group(1)) for m in (re.search(r"Standard output: (\d+) lines dropped", x)
                                               for x in in_journal) if m)
    tc.assertLessEqual(len(late), dropped, f"lines of the stop neither in the journal nor "
                                           f"counted: {late}")
    return (f"SIGSEGV: back after {delay:.1f} s (RestartSec {restart_sec} s), start-up statuses "
            f"again; stop: Result=success, the last of {len(logged)} lines in the journal")


@check("watchdog")
def check_watchdog(tc):
    tc.assertTrue(os.access(HANG_PROGRAM, os.X_OK), f"{HANG_PROGRAM} missing")
    os.makedirs("/usr/local/libexec/drovane-test", exist_ok=True)
    hang = "/usr/local/libexec/drovane-test/drv_hang_pdDrovane"
    shutil.copy(HANG_PROGRAM, hang)
    os.chmod(hang, 0o755)
    dropin = "/run/systemd/system/drovane.service.d"
    os.makedirs(dropin, exist_ok=True)
    with open(f"{dropin}/hang.conf", "w") as f:
        f.write(f"[Service]\nExecStart=\nExecStart={hang}\n")

    def restore():
        run("systemctl", "stop", UNIT, check=False)
        shutil.rmtree(dropin, True)
        run("systemctl", "daemon-reload", check=False)
        run("systemctl", "reset-failed", UNIT, check=False)
    tc.addCleanup(restore)
    run("systemctl", "daemon-reload")
    run("systemctl", "reset-failed", UNIT, check=False)
    pm = len(S.peer.pm_rx)
    # Not waiting for readiness: whether it comes is not what this check is about.
    run("systemctl", "start", "--no-block", UNIT)
    first = wait_until(lambda: main_pid() or None, 60, "hanging service started")
    # Its main PID is known from the fork on, its program only from the exec.
    wait_until(lambda: pd_processes() == [first], 10, "hanging variant found by its program")
    started = int(show("ExecMainStartTimestampMonotonic"))
    restarts = int(show("NRestarts"))
    # The service manager's value once the service runs (before, it may show none).
    watchdog = show("WatchdogUSec")
    limit = seconds(watchdog)
    tc.assertIsNotNone(limit, f"the unit sets no watchdog (WatchdogUSec={watchdog!r})")
    S.peer.wait_startup(pm, 60)
    wait_until(lambda: int(show("NRestarts")) > restarts and main_pid() not in (0, first),
               3 * limit + 60, "restart by the watchdog")
    pm = len(S.peer.pm_rx)
    S.peer.wait_startup(pm, 60)
    records = journal("-u", UNIT)
    timeouts = [int(r["__MONOTONIC_TIMESTAMP"]) for r in records
                if "Watchdog timeout" in message(r)
                and int(r["__MONOTONIC_TIMESTAMP"]) > started]
    tc.assertTrue(timeouts, "the journal does not say the watchdog fired")
    tc.assertTrue(any("hanging module: START blocks forever" in message(r) for r in records))
    after = (timeouts[0] - started) / 1e6
    print(f"watchdog: WatchdogSec {watchdog}, fired {after:.1f} s after the start", flush=True)
    # The pings stop within two heartbeat periods of the module getting stuck at start-up,
    # and the watchdog fires one WatchdogSec after the last one.
    tc.assertLessEqual(after, 2 * limit)
    return (f"WatchdogSec {watchdog}: fired {after:.1f} s after the start, journal says so, "
            f"restarted with the start-up statuses again")


@check("removal")
def check_removal(tc):
    with open(PINFO, "ab") as f:
        f.write(b"operator")
    with open(PINFO, "rb") as f:
        mine = f.read()
    run("dpkg", "-i", PACKAGE[0])
    with open(PINFO, "rb") as f:
        tc.assertEqual(f.read(), mine, "the reinstall replaced the operator's PINFO file")
    run("systemctl", "enable", UNIT)
    link = "/etc/systemd/system/multi-user.target.wants/drovane.service"
    tc.assertTrue(os.path.islink(link), "systemctl enable made no link")
    run("dpkg", "--purge", "drovane")
    left = [p for p in glob.glob("/etc/systemd/system/**/drovane.service", recursive=True)
            + glob.glob("/lib/systemd/system/drovane.service") + glob.glob("/etc/drovane")
            if os.path.lexists(p)]
    tc.assertEqual(left, [], "left after dpkg --purge")
    run("systemctl", "daemon-reload")
    listed = run("systemctl", "list-unit-files", "--no-legend", UNIT, check=False).stdout.strip()
    tc.assertEqual(listed, "")
    return "operator's PINFO kept over a reinstall; enabled, then purged: no unit, no link"


@check("across hosts")
def check_across_hosts(tc):
    with open(os.path.join(ACROSS, "link.json")) as f:
        link = json.load(f)
    guest, foreign = link["guest"], link["foreign"]
    tc.assertEqual(len(ACROSS_PACKAGE), 1, ACROSS_PACKAGE)
    iface = network_interface()
    run("ip", "addr", "add", f"{guest}/{link['prefix']}", "dev", iface)
    tc.addCleanup(run, "ip", "addr", "flush", "dev", iface, check=False)
    run("ip", "link", "set", iface, "up")
    tc.addCleanup(run, "ip", "link", "set", iface, "down", check=False)
    r = RemotePeer(tc, link)
    tc.addCleanup(lambda: r.sock.sendall(b'{"op": "bye"}\n'))
    r.ask("start")
    tc.addCleanup(r.ask, "stop")

    # The third host reaches this guest: so its refusal below is the service's, not the link's.
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    tc.addCleanup(probe.close)
    probe.bind((guest, 0))
    probe.settimeout(10)
    r.ask("send", hex=b"probe".hex(), to=[guest, probe.getsockname()[1]])
    data, sender = probe.recvfrom(64)
    tc.assertEqual((data, sender[0]), (b"probe", foreign))

    run("dpkg", "-i", ACROSS_PACKAGE[0])
    tc.addCleanup(run, "dpkg", "--purge", "drovane", check=False)
    tc.addCleanup(run, "systemctl", "stop", UNIT, check=False)
    # This host and the two peers, nothing else; every other address denied.
    allowed = show("IPAddressAllow").split()
    tc.assertEqual(sorted(allowed), sorted(["127.0.0.0/8", "::1/128", f"{link['pm']}/32",
                                            f"{link['monitor']}/32"]), "IPAddressAllow")
    tc.assertEqual(sorted(show("IPAddressDeny").split()), ["0.0.0.0/0", "::/0"], "IPAddressDeny")

    pm = len(r.pm_rx)
    run("systemctl", "start", UNIT, timeout=180)
    invocation = show("InvocationID")
    r.wait_startup(pm, 30)

    barrier = lambda: S.peer.send(h.fragment(b"\0" * 8, h.MIDDLE, plid=15, chid=255))  # noqa
    answered = r.answers(lambda: r.ask("pm", line="request"), barrier)
    tc.assertEqual(answered, [1], "drovane-pm's request answered once, status up")
    request = h.single(h.eli(h.PLATFORM_STATUS_REQUEST, pd=0))
    refused = r.answers(lambda: r.ask("send", hex=request.hex(), to=[guest, link["pd_port"]]),
                        barrier)
    tc.assertEqual(refused, [], f"the service answered a request from {foreign}")
    # Had the kernel let it through, the program's own sender check would have dropped it and
    # said so, before the line of the barrier that followed it: it never saw it.
    barriers = sum(BARRIER_LINE in d for d in r.mon_rx)

    def journal_up_to_the_barriers():
        m = program_messages(invocation)
        return m if sum(BARRIER_LINE.decode() in x for x in m) >= barriers else None
    messages = wait_until(journal_up_to_the_barriers, 30, "the barriers' lines in the journal")
    tc.assertEqual([m for m in messages if "dropped" in m and foreign in m], [],
                   f"the program saw the datagram from {foreign}")
    # Each line the host's monitoring tool got is one record of the service's journal.
    containers = [m for m in messages if m.startswith("$4_")]
    got = [d.decode(errors="replace").rstrip("\n") for d in r.mon_rx if d.startswith(b"$4_")]
    tc.assertEqual([t for t in got if t not in containers], [])
    # Each count of answers waited for heartbeat lines on both sides of it.
    tc.assertGreaterEqual(len(r.heartbeat_lines()), 3)
    run("systemctl", "stop", UNIT, timeout=120)
    stopped = r.ask("stop")
    tc.assertEqual(stopped["status"], {"pm": 0, "monitor": 0}, "the host's tools' exit statuses")
    return (f"on {iface} {guest}: IPAddressAllow {' '.join(sorted(allowed))}; the host's "
            f"drovane-pm ({link['pm']}) got down, up, up and {len(r.pm_rx)} statuses, its "
            f"request answered once; drovane-monitor ({link['monitor']}) {len(r.mon_rx)} lines, "
            f"{len(r.heartbeat_lines())} heartbeats, each in the journal; a request from "
            f"{foreign} never answered nor seen by the program")


@check("2038 rollover")
def check_rollover(tc):
    root = "/tmp/drv-2038"
    shutil.rmtree(root, True)
    run("dpkg-deb", "-x", PACKAGE[0], root)
    with open(os.path.join(root, PINFO.lstrip("/")), "rb") as f:
        pinfo = f.read()
    os.environ["DRV_PDDROVANE"] = os.path.join(root, "usr/bin/pdDrovane")
    S.peer.stop_peer()
    d = h.Domain(tc, pinfo=pinfo)
    # A minute before the rollover, as late as possible: from here on the guest's userspace may
    # fail on its clock, so only the monotonic clock and the program's own output are used.
    run("date", "-u", "-s", f"@{LAST_32_BIT_SECOND - 60}")
    d.start()
    after = LAST_32_BIT_SECOND + 1
    d.wait(lambda: len([s for s in heartbeat_seconds(d.out) if s >= after]) >= 2, 150,
           "two heartbeats after 2038-01-19 03:14:07")
    d.settle()
    beats = heartbeat_seconds(d.out)
    stamps = [int(s) for s in re.findall(rb"\$4_pdDrovane~Level1/(-?\d+) ", d.out)]
    statuses = [i for i in d.pm_rx if h.is_status(i.data)]
    tc.assertTrue(any(s <= LAST_32_BIT_SECOND for s in beats), beats)
    tc.assertEqual(stamps, sorted(stamps), "log time stamps went backwards")
    tc.assertTrue(all(0 < b - a < 60 for a, b in zip(beats, beats[1:])), beats)
    # Each heartbeat line follows its status: the statuses kept coming with the lines.
    tc.assertGreaterEqual(len(statuses), 2 + len(beats))
    return (f"heartbeat seconds {beats[0]}..{beats[-1]} ({len(beats)} beats, "
            f"{len([s for s in beats if s > LAST_32_BIT_SECOND])} after 03:14:07), "
            f"{len(statuses)} statuses, {len(stamps)} stamps in order")


def heartbeat_seconds(out):
    return [int(m.group(1)) for m in h.HEARTBEAT_TIME.finditer(bytes(out))]


# --- the run -------------------------------------------------------------------------------

def emit(line, port):
    print(line, flush=True)
    if port:
        port.write(line + "\n")
        port.flush()


def main():
    port = open(RESULTS_PORT, "w") if os.path.exists(RESULTS_PORT) else None
    with open("/proc/uptime") as f:
        uptime = float(f.read().split()[0])
    # The boot is not finished while this unit, part of it, runs: systemd-analyze time would
    # refuse, so the time comes from the target's own time stamp (since the kernel started).
    target = int(show("ActiveEnterTimestampMonotonic", "multi-user.target")) / 1e6
    emit(f"DRVT-BOOT multi-user.target reached {target:.1f} s after the kernel started; "
         f"checks started at {uptime:.1f} s", port)
    os.environ["DRV_PDDROVANE"] = "/bin/true"   # the peer's Domain starts no program
    holder = unittest.TestCase()
    S.peer = Peer(holder)
    for name, fn in CHECKS:
        tc = unittest.TestCase()
        tc.maxDiff = 4000
        t0 = time.monotonic()
        try:
            detail = fn(tc)
            ok = True
        except Exception as e:  # each check reports, the next one runs
            traceback.print_exc()
            sys.stdout.flush()
            detail = f"{type(e).__name__}: {e}"
            ok = False
        finally:
            tc.doCleanups()
        detail = " ".join(str(detail).split())[:400]
        emit(f"DRVT-RESULT {name.replace(' ', '_')} {'PASS' if ok else 'FAIL'} "
             f"{time.monotonic() - t0:.1f}s {detail}", port)
    emit("DRVT-END", port)
    if port:
        port.close()


if __name__ == "__main__":
    main()
