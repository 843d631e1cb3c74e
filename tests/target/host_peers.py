#!/usr/bin/env python3
"""The host's end of the target's network link: runs the host's platform manager and monitoring
tool (drovane-pm, drovane-monitor) for the guest and tells the guest's checks what they print.

scripts/test-target starts it inside the network namespace that holds the guest's link, before
the guest boots; it ends by itself after --life seconds, or on SIGTERM, and takes one connection
after another till then (the checks may be run again by hand in the guest). The guest's checks
connect to it over the link (TCP on --control, one JSON object a line each way), so they drive
the tools and judge what the tools saw:

  {"op": "start"}                  start both tools; "started" once both have bound their ports
  {"op": "pm", "line": "request"}  one command line to drovane-pm's standard input
  {"op": "send", "hex": H, "to": [ADDRESS, PORT]}   one datagram from the --foreign address
  {"op": "stop"}                   end both tools; "stopped" with their exit statuses
  {"op": "bye"}                    the connection's end

Every line a tool prints (standard output and error) comes back as
{"op": "line", "tool": "pm" | "monitor", "text": T}, as it is printed; everything also goes to
--log, for the stage's diagnosis.
"""

import argparse
import json
import os
import select
import shlex
import signal
import socket
import subprocess
import sys
import threading
import time

# How long a tool may take to bind its port, and to end on SIGTERM.
BIND_SECONDS = 15
STOP_SECONDS = 5


def udp_bound(address, port):
    """Whether a UDP socket of this namespace is bound to address:port (/proc/net/udp holds the
    address as the 32-bit word of its network-order bytes, in hex)."""
    word = "%08X" % int.from_bytes(socket.inet_aton(address), sys.byteorder)
    want = f"{word}:{port:04X}"
    with open("/proc/net/udp") as f:
        return any(ln.split()[1] == want for ln in list(f)[1:])


class Peers:
    def __init__(self, args):
        self.args = args
        self.log = open(args.log, "a", buffering=1)
        self.lock = threading.Lock()
        self.conn = None
        self.tools = {}
        self.readers = []
        self.t0 = time.monotonic()

    def note(self, text):
        with self.lock:
            self.log.write(f"{time.monotonic() - self.t0:9.3f} {text}\n")

    def tell(self, obj):
        line = json.dumps(obj)
        self.note(f"-> {line}")
        with self.lock:
            if self.conn is not None:
                try:
                    self.conn.sendall(line.encode() + b"\n")
                except OSError:
                    self.conn = None

    def relay(self, name, pipe):
        for raw in pipe:
            text = raw.decode(errors="replace").rstrip("\n")
            self.tell({"op": "line", "tool": name, "text": text})
        pipe.close()

    def start(self):
        self.stop()
        for name, cmd in (("pm", self.args.pm), ("monitor", self.args.monitor)):
            # Bounded on their own too: a helper that dies does not leave them running.
            argv = ["timeout", "-k", "5", str(self.args.life)] + shlex.split(cmd)
            p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, start_new_session=True)
            self.tools[name] = p
            t = threading.Thread(target=self.relay, args=(name, p.stdout), daemon=True)
            t.start()
            self.readers.append(t)
        deadline = time.monotonic() + BIND_SECONDS
        ports = [(a, int(p)) for a, p in (x.rsplit(":", 1) for x in self.args.bound)]
        while not all(udp_bound(a, p) for a, p in ports):
            ended = {n: p.poll() for n, p in self.tools.items() if p.poll() is not None}
            if ended or time.monotonic() > deadline:
                return {"op": "error", "text": f"tools not bound to {self.args.bound} "
                                               f"within {BIND_SECONDS} s; ended: {ended}"}
            time.sleep(0.1)
        return {"op": "started"}

    def stop(self):
        statuses = {}
        for name, p in self.tools.items():
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM)
            try:
                statuses[name] = p.wait(STOP_SECONDS)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                statuses[name] = f"killed after {STOP_SECONDS} s: {p.wait()}"
        # Their last lines come before the answer.
        for t in self.readers:
            t.join(STOP_SECONDS)
        self.tools, self.readers = {}, []
        return {"op": "stopped", "status": statuses}

    def send(self, hexdata, to):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind((self.args.foreign, 0))
            s.sendto(bytes.fromhex(hexdata), (to[0], int(to[1])))
        return {"op": "sent"}

    def command(self, req):
        op = req.get("op")
        if op == "start":
            return self.start()
        if op == "stop":
            return self.stop()
        if op == "pm":
            p = self.tools.get("pm")
            if p is None or p.poll() is not None:
                return {"op": "error", "text": "drovane-pm is not running"}
            p.stdin.write(req["line"].encode() + b"\n")
            p.stdin.flush()
            return {"op": "done"}
        if op == "send":
            return self.send(req["hex"], req["to"])
        return {"op": "error", "text": f"unknown op {op!r}"}

    def serve(self):
        address, port = self.args.control.rsplit(":", 1)
        listener = socket.create_server((address, int(port)))
        end = self.t0 + self.args.life
        self.note(f"listening on {self.args.control} for {self.args.life} s")
        while time.monotonic() < end:
            if not select.select([listener], [], [], min(1.0, end - time.monotonic()))[0]:
                continue
            conn, peer = listener.accept()
            self.note(f"guest connected from {peer}")
            with self.lock:
                self.conn = conn
            self.session(conn, end)
        listener.close()

    def session(self, conn, end):
        """One connection of the guest's, till it says bye or closes it."""
        buf = b""
        try:
            while time.monotonic() < end:
                if not select.select([conn], [], [], min(1.0, end - time.monotonic()))[0]:
                    continue
                chunk = conn.recv(65536)
                if not chunk:
                    return
                buf += chunk
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    self.note(f"<- {line.decode(errors='replace')}")
                    req = json.loads(line)
                    if req.get("op") == "bye":
                        return
                    try:
                        answer = self.command(req)
                    except Exception as e:  # told to the guest, whose check then fails
                        answer = {"op": "error", "text": f"{type(e).__name__}: {e}"}
                    self.tell(answer)
        finally:
            with self.lock:
                self.conn = None
            conn.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--control", required=True, help="ADDRESS:PORT the guest connects to")
    ap.add_argument("--foreign", required=True, help="address the 'send' datagrams come from")
    ap.add_argument("--pm", required=True, help="the drovane-pm command line")
    ap.add_argument("--monitor", required=True, help="the drovane-monitor command line")
    ap.add_argument("--bound", nargs="+", required=True,
                    help="ADDRESS:PORT of each tool's socket, bound once it is ready")
    ap.add_argument("--life", type=int, required=True, help="seconds before it ends by itself")
    ap.add_argument("--log", required=True)
    args = ap.parse_args()
    peers = Peers(args)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        peers.serve()
    finally:
        peers.note(f"ending: {peers.stop()}")


if __name__ == "__main__":
    main()
