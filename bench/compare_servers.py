#!/usr/bin/env python3
"""The real pdDrovane side by side with the least server (bench/least_server.cpp: one receive,
one header check, one send per request), in one run, in a private network namespace:

  - user instructions per 1-fragment status request and per rejected fragment (valgrind
    --tool=callgrind, counted only while they run), and where pdDrovane spends them (the self
    cost by file and by function; DRV_BENCH_CALLGRIND_OUT=<file> keeps the dumps for
    callgrind_annotate);
  - system calls per request (strace -c on every thread, attached once the server is up);
  - heap calls per message, 1 and 5 fragments (the preloaded counting malloc);
  - replies a second to a burst of requests sent back to back, and the round trip of one
    request at a time;
  - wake-ups per thread while idle (voluntary and involuntary context switches, from
    /proc/PID/task/*/status), per heartbeat (5 s).

Figures only: nothing is asserted. Every figure comes from a fresh process of each server.

  bench/compare_servers.py --pd build/default/pdDrovane --least build/default/bench/least_server \\
      --client build/default/bench/request_client \\
      --preload build/default/tests/doubles/libdrv_malloc_counting_preload.so [--short]

The burst and round-trip figures depend most on where the scheduler puts the server and the
client: `--cpus 5,5` pins both to one processor, `--cpus 5,6` to two (each wake-up then crosses
between processors); `--timing-only` leaves out the other figures.
"""

import argparse
import os
import re
import select
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

PD_PORT, PM_PORT, MONITOR_PORT = 60000, 60001, 60421
LOCALHOST = "127.0.0.1"
PAYLOAD_SIZE = 65503
HEARTBEAT_S = 5
KINDS = ("malloc", "calloc", "realloc", "aligned", "operator new", "free")
HERE = os.path.dirname(os.path.abspath(__file__))


def eli(msg_id, payload=b"", pd=0):
    return struct.pack(">HBBIIII", 0xEC0A, 2, 2, pd, msg_id, len(payload), 0) + payload


def fragments(message, counter=0):
    """The datagrams of `message`: one BEGIN-END, or BEGIN, MIDDLEs and END."""
    parts = [message[i:i + PAYLOAD_SIZE] for i in range(0, len(message), PAYLOAD_SIZE)]
    if len(parts) == 1:
        codes = [0x30]
    else:
        codes = [0x00] + [0x10] * (len(parts) - 2) + [0x20]
    return [bytes([c, 1]) + struct.pack(">H", (counter + i) & 0xFFFF) + p
            for i, (c, p) in enumerate(zip(codes, parts))]


REQUEST = fragments(eli(2))[0]
# A MIDDLE whose message has no BEGIN: rejected, with a log line.
REJECTED = bytes([0x14, 9, 0, 0]) + bytes(8)
FIVE_FRAGMENT_REQUEST = fragments(eli(2, bytes(5 * PAYLOAD_SIZE - 20)))


class Peers:
    """The platform manager's and the monitoring tool's ports on loopback."""

    def __init__(self):
        self.pm = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.pm.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.pm.bind((LOCALHOST, PM_PORT))
        self.mon = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.mon.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.mon.bind((LOCALHOST, MONITOR_PORT))
        for s in (self.pm, self.mon):
            s.setblocking(False)

    def close(self):
        self.pm.close()
        self.mon.close()

    def drain(self):
        """Reads what is queued; the number of datagrams on the platform manager's port."""
        got = 0
        for s in (self.pm, self.mon):
            while True:
                try:
                    s.recv(70000)
                except BlockingIOError:
                    break
                got += s is self.pm
        return got

    def replies(self, wanted, timeout):
        """Waits for `wanted` datagrams on the platform manager's port, at most `timeout` s
        after the last one; (count, time of the last)."""
        got, last = 0, time.monotonic()
        while got < wanted:
            ready, _, _ = select.select([self.pm, self.mon], [], [], timeout)
            if not ready:
                break
            n = self.drain()
            if n:
                got += n
                last = time.monotonic()
        return got, last

    def send(self, datagram):
        self.pm.sendto(datagram, (LOCALHOST, PD_PORT))

    def request(self, datagrams=(REQUEST,), timeout=10):
        """One request, waited for; its round trip in seconds, or None without an answer."""
        self.drain()
        start = time.monotonic()
        for g in datagrams:
            self.send(g)
        got, last = self.replies(1, timeout)
        return last - start if got else None


class Server:
    """One process of a server under test, its peers bound before it starts."""

    def __init__(self, name, command, is_pd, env=None, prefix=()):
        self.name, self.is_pd = name, is_pd
        self.peers = Peers()
        self.workdir = tempfile.mkdtemp(prefix="drv-bench-")
        with open(os.path.join(self.workdir, "stderr.txt"), "wb") as err:
            self.proc = subprocess.Popen(list(prefix) + command, cwd=self.workdir,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=err, start_new_session=True,
                                         env=dict(os.environ, **(env or {})))

    def wait_up(self, timeout=60):
        """pdDrovane: its three start-up statuses; the least server: an answer."""
        deadline = time.monotonic() + timeout
        if self.is_pd:
            got, _ = self.peers.replies(3, timeout)
            if got < 3:
                raise SystemExit(f"{self.name}: no start-up statuses")
            return
        while time.monotonic() < deadline:
            if self.peers.request(timeout=0.5) is not None:
                return
        raise SystemExit(f"{self.name}: never answered")

    def pid(self):
        """The server's own process (below a wrapper such as valgrind, it is the same)."""
        return self.proc.pid

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=20)
        self.peers.close()
        shutil.rmtree(self.workdir, True)


def run_requests(server, n, datagrams=(REQUEST,)):
    answered = 0
    for _ in range(n):
        answered += server.peers.request(datagrams) is not None
    return answered


def thread_switches(pid):
    """{thread id: (name, voluntary + involuntary context switches)}."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                text = f.read()
        except OSError:
            continue
        name = re.search(r"^Name:\s*(.*)$", text, re.M).group(1)
        switches = sum(int(v) for v in re.findall(r"^(?:non)?voluntary_ctxt_switches:\s*(\d+)",
                                                   text, re.M))
        out[tid] = (name, switches)
    return out


# --- the figures ------------------------------------------------------------------------------

def timing(make, args):
    """Round trip (median and 99th percentile, microseconds), burst replies a second, idle
    wake-ups per heartbeat by thread."""
    # Pinned (--cpus), the server and the client wake on the processors named: on one, or on two
    # whose wake-ups cross between them, whichever the scheduler would have chosen in that run.
    server_cpu, client_cpu = args.cpus.split(",") if args.cpus else (None, None)
    s = make(prefix=("taskset", "-c", server_cpu)) if server_cpu else make()
    client = ["taskset", "-c", client_cpu, args.client] if client_cpu else [args.client]
    try:
        s.wait_up()
        rates, answered = [], []
        if args.client:
            # The C++ client takes the peers' ports while it runs.
            s.peers.close()
            run = subprocess.run(client + ["trips", str(args.round_trips)],
                                 capture_output=True, text=True, timeout=300, check=True)
            trips = sorted(float(v) / 1e6 for v in run.stdout.split())
            for _ in range(args.bursts):
                run = subprocess.run(client + ["burst", str(args.burst)],
                                     capture_output=True, text=True, timeout=60, check=True)
                words = run.stdout.split()
                got, us = int(words[1]), int(words[3])
                answered.append(got)
                rates.append(got / max(us / 1e6, 1e-9))
            s.peers = Peers()
        else:
            trips = [s.peers.request() for _ in range(args.round_trips)]
            trips = sorted(t for t in trips if t is not None)
            for _ in range(args.bursts):
                s.peers.drain()
                start = time.monotonic()
                for _ in range(args.burst):
                    s.peers.send(REQUEST)
                got, last = s.peers.replies(args.burst, 1.0)
                answered.append(got)
                rates.append(got / max(last - start, 1e-9))
        s.peers.drain()
        before = thread_switches(s.pid())
        deadline = time.monotonic() + args.idle
        while time.monotonic() < deadline:
            # Reads the heartbeats and log datagrams as a platform manager and a monitor would.
            select.select([s.peers.pm, s.peers.mon], [], [], deadline - time.monotonic())
            s.peers.drain()
        after = thread_switches(s.pid())
        wakeups = {}
        for tid, (name, n) in after.items():
            if tid in before:
                wakeups[f"{name} ({tid})"] = (n - before[tid][1]) * HEARTBEAT_S / args.idle
        return {
            "round trip median us": statistics.median(trips) * 1e6 if trips else None,
            "round trip p99 us": trips[int(0.99 * (len(trips) - 1))] * 1e6 if trips else None,
            "burst replies/s": statistics.median(rates),
            "burst answered": f"{min(answered)}-{max(answered)} of {args.burst}",
            "idle": wakeups,
        }
    finally:
        s.stop()


def syscalls(make, args):
    """System calls per request and the calls by name, strace attached to every thread."""
    if not shutil.which("strace"):
        return None
    s = make()
    out = os.path.join(s.workdir, "strace.txt")
    try:
        s.wait_up()
        # With -f, strace takes every thread of the process and says so in one line.
        tracer = subprocess.Popen(["strace", "-c", "-f", "-o", out, "-p", str(s.pid())],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, text=True)
        ready, _, _ = select.select([tracer.stderr], [], [], 30)
        line = tracer.stderr.readline() if ready else ""
        if "attached" not in line:
            # A normal user may not trace a process that is not its child (ptrace_scope).
            tracer.kill()
            tracer.wait(timeout=30)
            print(f"no system call counts for {s.name}: {line.strip()}", file=sys.stderr)
            return None
        answered = run_requests(s, args.requests)
        tracer.send_signal(signal.SIGINT)
        tracer.wait(timeout=30)
        with open(out) as f:
            text = f.read()
        calls = {}
        for line in text.splitlines():
            m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(\d+)?\s*(\w+)$", line)
            if m and m.group(3) != "total":
                calls[m.group(3)] = (int(m.group(1)), int(m.group(2) or 0))
        total = sum(c for c, _ in calls.values())
        return {"per request": total / max(answered, 1), "calls": calls, "answered": answered}
    finally:
        s.stop()


def instructions(make_under, args, annotate):
    """User instructions per request, counted by callgrind over the requests alone."""
    if not shutil.which("valgrind") or not shutil.which("callgrind_control"):
        return None
    s = make_under(["valgrind", "--tool=callgrind", "--callgrind-out-file=cg.out.%p"])
    try:
        s.wait_up(timeout=120)
        pid = s.pid()
        # The counts from here on: start-up is left out.
        subprocess.run(["callgrind_control", "-z", str(pid)], check=True, capture_output=True,
                       timeout=60)
        answered = run_requests(s, args.requests)
        subprocess.run(["callgrind_control", "-d", str(pid)], check=True, capture_output=True,
                       timeout=60)
        dump = last_dump(s, pid)
        total = dump_total(dump)
        per_request = total / max(answered, 1)
        top = None
        if annotate:
            top = self_cost_by_file(dump, answered)
            saved = os.environ.get("DRV_BENCH_CALLGRIND_OUT")
            if saved:
                shutil.copy(dump, saved)
        # Rejected fragments (a MIDDLE without its BEGIN), each batch followed by one request
        # whose answer says the batch is handled; the requests' own cost is taken off.
        subprocess.run(["callgrind_control", "-z", str(pid)], check=True, capture_output=True,
                       timeout=60)
        batches, batch = max(args.requests // 50, 2), 50
        barriers = 0
        for _ in range(batches):
            s.peers.drain()
            for _ in range(batch):
                s.peers.send(REJECTED)
            barriers += s.peers.request() is not None
        subprocess.run(["callgrind_control", "-d", str(pid)], check=True, capture_output=True,
                       timeout=60)
        dump = last_dump(s, pid)
        rejected = (dump_total(dump) - barriers * per_request) / (batches * batch)
        top_rejected = None
        if annotate:
            top_rejected = self_cost_by_file(dump, batches * batch)
            saved = os.environ.get("DRV_BENCH_CALLGRIND_OUT")
            if saved:
                shutil.copy(dump, saved + ".rejected")
        return {"per request": per_request, "per rejected": rejected, "answered": answered,
                "top": top, "top rejected": top_rejected}
    finally:
        s.stop()


def last_dump(server, pid):
    dumps = [f for f in os.listdir(server.workdir) if re.match(rf"cg\.out\.{pid}\.\d+$", f)]
    if not dumps:
        raise SystemExit(f"{server.name}: callgrind wrote no dump")
    return os.path.join(server.workdir, max(dumps, key=lambda f: int(f.rsplit(".", 1)[1])))


def dump_total(dump):
    with open(dump) as f:
        return int(re.search(r"^(?:summary|totals):\s*(\d+)", f.read(), re.M).group(1))


def self_cost_by_file(dump, requests):
    """Instructions per request by source file (the file of the line that ran them, inlined
    code included) and by function, from a callgrind dump: what `callgrind_annotate
    --inclusive=no` shows by function, summed by file as well."""
    names = {"fl": {}, "fn": {}}
    by_file, by_function = {}, {}
    current_file = current_fn = None
    skip_next = False

    def name(kind, text):
        m = re.match(r"\((\d+)\)(?: (.*))?", text)
        if not m:
            return text
        if m.group(2) is not None:
            names[kind][m.group(1)] = m.group(2)
        return names[kind].get(m.group(1), text)

    with open(dump) as f:
        for line in f:
            line = line.rstrip("\n")
            key, _, value = line.partition("=")
            if key == "fl":
                fn_file = current_file = name("fl", value)
            elif key in ("fi", "fe"):
                current_file = name("fl", value)
            elif key == "fn":
                current_fn = name("fn", value)
                current_file = fn_file
            elif key == "calls":
                skip_next = True
            elif line[:1] in "+-*0123456789" and line and current_fn is not None and "=" not in line:
                if skip_next:
                    skip_next = False
                    continue
                parts = line.split()
                if len(parts) >= 2 and parts[1].isdigit():
                    cost = int(parts[1])
                    by_file[current_file] = by_file.get(current_file, 0) + cost
                    key2 = (current_fn, current_file)
                    by_function[key2] = by_function.get(key2, 0) + cost
            elif key in ("cfn", "cfi", "cfl", "cob", "ob"):
                if key == "cfn":
                    name("fn", value)
                elif key in ("cfi", "cfl"):
                    name("fl", value)
    n = max(requests, 1)
    lines = ["by file (instructions per request):"]
    for path, cost in sorted(by_file.items(), key=lambda kv: -kv[1]):
        if cost / n >= 1:
            lines.append(f"  {cost / n:8.1f}  {path}")
    lines.append("by function (instructions per request):")
    for (fn, path), cost in sorted(by_function.items(), key=lambda kv: -kv[1])[:30]:
        lines.append(f"  {cost / n:8.1f}  {fn}  [{os.path.basename(path)}]")
    return "\n".join(lines)


def allocations(make_with_env, args):
    """Heap calls (all kinds, frees apart) per 1- and per 5-fragment request."""
    if not args.preload:
        return None
    counts = tempfile.mktemp(prefix="drv-bench-counts-")
    s = make_with_env({"LD_PRELOAD": args.preload, "DRV_ALLOC_COUNTS": counts})

    def read():
        with open(counts, "rb") as f:
            words = struct.unpack(f"={2 + 2 * len(KINDS)}Q", f.read())
        both = [a + b for a, b in zip(words[2:2 + len(KINDS)], words[2 + len(KINDS):])]
        return sum(both[:-1]), both[-1]

    try:
        s.wait_up()
        result = {}
        kinds = [("1 fragment", (REQUEST,), args.requests)]
        if s.is_pd:
            # The least server answers single fragments only.
            kinds.append(("5 fragments", FIVE_FRAGMENT_REQUEST, max(args.requests // 10, 10)))
        for name, datagrams, n in kinds:
            a0, f0 = read()
            answered = run_requests(s, n, datagrams)
            a1, f1 = read()
            result[name] = ((a1 - a0) / max(answered, 1), (f1 - f0) / max(answered, 1))
        return result
    finally:
        s.stop()
        if os.path.exists(counts):
            os.unlink(counts)


def fmt(v, digits=1):
    if v is None:
        return "-"
    if isinstance(v, float):
        return f"{v:,.{digits}f}"
    return str(v)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--pd", required=True, help="the pdDrovane program")
    p.add_argument("--least", required=True, help="the least server program")
    p.add_argument("--preload", help="the counting malloc library (heap calls per message)")
    p.add_argument("--client", help="bench/request_client, for the burst and the round trips "
                                     "(else a Python client, which limits them)")
    p.add_argument("--short", action="store_true", help="few requests and a short idle time")
    p.add_argument("--no-callgrind", action="store_true", help="skip the instruction counts")
    p.add_argument("--cpus", metavar="SERVER,CLIENT",
                   help="pin the server and the C++ client to these processors for the burst "
                        "and the round trips (the same one twice: both on one)")
    p.add_argument("--timing-only", action="store_true",
                   help="only the burst, the round trips and the wake-ups at rest")
    args = p.parse_args()
    if args.cpus and (not args.client or len(args.cpus.split(",")) != 2):
        p.error("--cpus wants --client and two processors, SERVER,CLIENT")
    if os.environ.get("DRV_IN_NETNS") != "1":
        wrapper = os.path.join(HERE, "..", "tests", "netns_run.sh")
        os.execv(wrapper, [wrapper, sys.executable] + sys.argv)
    if args.preload:
        args.preload = os.path.abspath(args.preload)
    if args.client:
        args.client = os.path.abspath(args.client)
    args.requests = 100 if args.short else 1000
    args.round_trips = 200 if args.short else 2000
    args.burst, args.bursts = 1000, 2 if args.short else 5
    args.idle = 2.0 if args.short else 20.0

    servers = {
        "pdDrovane": (lambda prefix=(), env=None: Server("pdDrovane", [os.path.abspath(args.pd)],
                                                         True, env, prefix)),
        "least server": (lambda prefix=(), env=None: Server(
            "least server", [os.path.abspath(args.least)], False, env, prefix)),
    }
    figures = {name: {} for name in servers}
    for name, make in servers.items():
        f = figures[name]
        if not args.no_callgrind and not args.timing_only:
            f["instructions"] = instructions(lambda prefix, m=make: m(prefix=prefix), args,
                                             annotate=name == "pdDrovane")
        if not args.timing_only:
            f["syscalls"] = syscalls(make, args)
            f["allocations"] = allocations(lambda env, m=make: m(env=env), args)
        f["timing"] = timing(make, args)

    pd, least = figures["pdDrovane"], figures["least server"]
    rows = []

    def row(label, a, b, ratio=True):
        r = fmt(a / b, 2) if ratio and isinstance(a, float) and isinstance(b, float) and b else ""
        rows.append((label, fmt(a), fmt(b), r))

    if pd.get("instructions") and least.get("instructions"):
        row("user instructions per request", pd["instructions"]["per request"],
            least["instructions"]["per request"])
    if pd.get("instructions") and least.get("instructions"):
        row("user instructions per rejected fragment", pd["instructions"]["per rejected"],
            least["instructions"]["per rejected"])
    if pd.get("syscalls") and least.get("syscalls"):
        row("system calls per request", pd["syscalls"]["per request"],
            least["syscalls"]["per request"])
    if pd.get("allocations") and least.get("allocations"):
        for kind in ("1 fragment", "5 fragments"):
            theirs = least["allocations"].get(kind, (None, None))
            row(f"heap allocations per request, {kind}", pd["allocations"][kind][0], theirs[0],
                False)
            row(f"heap frees per request, {kind}", pd["allocations"][kind][1], theirs[1], False)
    for key in ("burst replies/s", "round trip median us", "round trip p99 us"):
        row(key, pd["timing"][key], least["timing"][key])
    rows.append(("burst answered", pd["timing"]["burst answered"],
                 least["timing"]["burst answered"], ""))

    print(f"{'figure':44} {'pdDrovane':>14} {'least server':>14} {'ratio':>7}")
    for label, a, b, r in rows:
        print(f"{label:44} {a:>14} {b:>14} {r:>7}")
    for name in servers:
        print(f"\nidle wake-ups per heartbeat ({HEARTBEAT_S} s) by thread, {name}, "
              f"over {args.idle:g} s:")
        for thread, n in sorted(figures[name]["timing"]["idle"].items()):
            print(f"  {thread:32} {n:6.2f}")
        sc = figures[name].get("syscalls")
        if sc:
            print(f"system calls over {sc['answered']} requests, {name} (calls, errors):")
            for call, (n, errors) in sorted(sc["calls"].items(), key=lambda kv: -kv[1][0]):
                print(f"  {call:24} {n:8} {errors:8}")
    if pd.get("instructions") and pd["instructions"]["top"]:
        print("\nwhere pdDrovane's instructions go (callgrind_annotate, self cost):")
        print(pd["instructions"]["top"])
        print("\nand per rejected fragment (its share of the barrier requests included):")
        print(pd["instructions"]["top rejected"])


if __name__ == "__main__":
    main()
