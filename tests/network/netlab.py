"""The hosts of the network checks: network namespaces on one bridge, and the faults between them.

Every name this module makes starts with the run's prefix (`PREFIX` + the process id), so runs
of other people on this machine never meet it, and a run that was killed is cleaned up by the
next one (`remove_leftovers`). The bridge lives in a namespace of its own ("sw"), so nothing is
added to the namespace the stage is started from; interface names are per namespace, so they
are short and fixed.

Faults:
- frame loss and partitions: nftables inside the domain's namespace (a netdev ingress hook
  drops Ethernet frames before the kernel joins IP fragments);
- delay, jitter, duplication, reordering and bandwidth: a vde hub and wirefilter spliced into
  one host's link, in the bridge's namespace (the host's veth and tap A on a bridge of their
  own, the hub on tap A, wirefilter between the hub and tap B, tap B on the network's bridge).
"""

import contextlib
import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

PREFIX = "drvnw"
MTU = 1500
HOSTS = {
    # name: (address, what it plays)
    "pd": ("10.77.0.1", "the domain's board"),
    "pm": ("10.77.0.2", "the platform manager's host"),
    "mon": ("10.77.0.3", "the monitoring workstation"),
    "acc": ("10.77.1.5", "a host in the accepted network 10.77.1.0/24"),
    "frn": ("10.77.2.9", "a foreign host"),
}
PREFIX_LENGTH = 16

_libc = ctypes.CDLL(None, use_errno=True)
_CLONE_NEWNET = 0x40000000


def run(*cmd, check=True, timeout=30, **kw):
    """Runs a command; its output is returned (text) and shown when it fails."""
    p = subprocess.run(list(cmd), capture_output=True, text=True, timeout=timeout, **kw)
    if check and p.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: exit {p.returncode}: {p.stderr.strip()}")
    return p.stdout


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def remove_leftovers():
    """Removes the namespaces of earlier runs of this stage whose process is gone, with the
    processes still inside them (our own hub, filters and domains), and their folders."""
    names = run("ip", "netns", "list", check=False).split("\n")
    pattern = re.compile(rf"^({PREFIX}(\d+))-\w+")
    for line in names:
        m = pattern.match(line.strip())
        if not m or _pid_alive(int(m.group(2))):
            continue
        ns = m.group(0)
        for pid in run("ip", "netns", "pids", ns, check=False).split():
            with contextlib.suppress(ProcessLookupError, ValueError):
                os.kill(int(pid), signal.SIGKILL)
        run("ip", "netns", "del", ns, check=False)
        shutil.rmtree(os.path.join(tempfile.gettempdir(), m.group(1)), ignore_errors=True)


class Lab:
    """The namespaces, the bridge and the links; `close()` removes everything."""

    def __init__(self):
        self.prefix = f"{PREFIX}{os.getpid()}"
        self.dir = os.path.join(tempfile.gettempdir(), self.prefix)
        os.makedirs(self.dir, exist_ok=True)
        self.procs = []          # hubs and filters we started
        self.filters = {}        # host -> wirefilter Popen
        self.hubs = {}           # host -> vde_switch Popen
        self.namespaces = []
        try:
            self._build()
        except BaseException:
            self.close()
            raise

    def ns(self, host):
        return f"{self.prefix}-{host}"

    def address(self, host):
        return HOSTS[host][0]

    def ip(self, host, *args, check=True):
        return run("ip", "-n", self.ns(host), *args, check=check)

    def _add_ns(self, host):
        run("ip", "netns", "add", self.ns(host))
        self.namespaces.append(self.ns(host))
        self.ip(host, "link", "set", "lo", "up")

    def _build(self):
        self._add_ns("sw")
        self.ip("sw", "link", "add", "br0", "type", "bridge")
        self.ip("sw", "link", "set", "br0", "up")
        macs = {}
        for i, host in enumerate(HOSTS):
            self._add_ns(host)
            mac = f"02:77:00:00:00:{i + 1:02x}"
            macs[host] = mac
            self.ip(host, "link", "add", "eth0", "address", mac, "mtu", str(MTU), "type", "veth",
                    "peer", "name", host, "mtu", str(MTU), "netns", self.ns("sw"))
            self.ip(host, "addr", "add", f"{self.address(host)}/{PREFIX_LENGTH}", "dev", "eth0")
            self.ip(host, "link", "set", "eth0", "up")
            self.ip("sw", "link", "set", "dev", host, "master", "br0")
            self.ip("sw", "link", "set", "dev", host, "up")
            # Nothing is routed out: the hosts know their own /16 and nothing else (and no IPv6,
            # where the kernel has it).
            self.sysctl(host, "net.ipv6.conf.all.disable_ipv6", 1, check=False)
        # Static neighbours: a lost or delayed ARP exchange would be a fault the checks do not
        # mean to make.
        for host in HOSTS:
            for other in HOSTS:
                if other != host:
                    self.ip(host, "neigh", "replace", self.address(other), "lladdr", macs[other],
                            "dev", "eth0", "nud", "permanent")
        self.sysctl("sw", "net.ipv6.conf.all.disable_ipv6", 1, check=False)

    def sysctl(self, host, name, value, check=True):
        run("ip", "netns", "exec", self.ns(host), "sysctl", "-q", "-w", f"{name}={value}",
            check=check)

    def exec_prefix(self, host):
        return ["ip", "netns", "exec", self.ns(host)]

    @contextlib.contextmanager
    def inside(self, host):
        """The calling thread in the host's namespace for the block (a socket made there stays
        there)."""
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        target = os.open(f"/run/netns/{self.ns(host)}", os.O_RDONLY)
        try:
            if _libc.setns(target, _CLONE_NEWNET) != 0:
                e = ctypes.get_errno()
                raise OSError(e, f"setns into {self.ns(host)}: {os.strerror(e)}")
            try:
                yield
            finally:
                if _libc.setns(own, _CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns back")
        finally:
            os.close(own)
            os.close(target)

    def udp(self, host, port=0, rcvbuf=8 << 20):
        """A non-blocking UDP socket bound to the host's address and `port`."""
        with self.inside(host):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.bind((self.address(host), port))
        s.setblocking(False)
        return s

    def snmp(self, host, group="Udp"):
        """The counters of one group of /proc/net/snmp in the host's namespace."""
        with self.inside(host), open("/proc/thread-self/net/snmp") as f:
            lines = [ln.split() for ln in f if ln.startswith(group + ":")]
        return dict(zip(lines[0][1:], map(int, lines[1][1:])))

    def rx_queue(self, host, port):
        """Bytes queued on the host's UDP socket of `port` (what the kernel charges to its
        receive buffer), None when there is none."""
        with self.inside(host), open("/proc/thread-self/net/udp") as f:
            for ln in f.readlines()[1:]:
                fields = ln.split()
                if int(fields[1].split(":")[1], 16) == port:
                    return int(fields[4].split(":")[1], 16)
        return None

    def frag_memory(self, host):
        """Bytes the kernel holds in IP fragments still waiting to be joined."""
        with self.inside(host), open("/proc/thread-self/net/sockstat") as f:
            for ln in f:
                if ln.startswith("FRAG:"):
                    return int(ln.split()[4])
        return 0

    # --- nftables in the domain's namespace ----------------------------------------------------

    def nft(self, host, script):
        run("ip", "netns", "exec", self.ns(host), "nft", "-f", "-", input=script)

    def frame_loss(self, host, per_mille):
        """Drops each IPv4 frame arriving on the host's link with probability per_mille/1000,
        before the kernel joins fragments; 0 removes the rule."""
        self.nft(host, "table netdev drvloss\ndelete table netdev drvloss\n")
        if per_mille:
            self.nft(host, f"""table netdev drvloss {{
    chain ingress {{
        type filter hook ingress device eth0 priority 0; policy accept;
        meta protocol ip counter
        meta protocol ip numgen random mod 1000 < {int(per_mille)} counter drop
    }}
}}
""")

    def loss_counters(self, host):
        """(frames seen, frames dropped) by the loss rule since it was set."""
        out = run("ip", "netns", "exec", self.ns(host), "nft", "list", "table", "netdev", "drvloss",
                  check=False)
        counts = [int(n) for n in re.findall(r"counter packets (\d+)", out)]
        return tuple(counts) if len(counts) == 2 else (0, 0)

    def partition(self, host, other, on):
        """Drops everything between two hosts, both ways, in `host`'s namespace."""
        self.nft(host, "table inet drvpart\ndelete table inet drvpart\n")
        if on:
            a = self.address(other)
            self.nft(host, f"""table inet drvpart {{
    chain input {{ type filter hook prerouting priority -300; ip saddr {a} drop; }}
    chain output {{ type filter hook output priority -300; ip daddr {a} drop; }}
}}
""")

    # --- vde hub and wirefilter on one host's link ---------------------------------------------

    def _splice(self, host):
        """Puts a hub in the host's link once; the filter starts as a plain wire."""
        hub = os.path.join(self.dir, f"{host}.hub")
        if os.path.exists(hub):
            return hub
        a, b, br = f"t{host}a", f"t{host}b", f"b{host}"
        self.ip("sw", "tuntap", "add", a, "mode", "tap")
        self.ip("sw", "tuntap", "add", b, "mode", "tap")
        self.ip("sw", "link", "add", br, "type", "bridge")
        for dev in (a, b, br):
            self.ip("sw", "link", "set", "dev", dev, "mtu", str(MTU))
        self.ip("sw", "link", "set", "dev", host, "nomaster")
        self.ip("sw", "link", "set", "dev", host, "master", br)
        self.ip("sw", "link", "set", "dev", a, "master", br)
        self.ip("sw", "link", "set", "dev", b, "master", "br0")
        for dev in (a, b, br):
            self.ip("sw", "link", "set", "dev", dev, "up")
        log = open(os.path.join(self.dir, f"{host}.hub.log"), "wb")
        # The hub reads commands on its standard input and ends at its end: a pipe held open.
        p = subprocess.Popen(self.exec_prefix("sw") + ["vde_switch", "--hub", "--tap", a,
                                                       "--sock", hub],
                             stdin=subprocess.PIPE, stdout=log, stderr=log,
                             start_new_session=True)
        self.procs.append(p)
        self.hubs[host] = p
        deadline = time.monotonic() + 10
        while not os.path.exists(os.path.join(hub, "ctl")):
            if p.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"vde_switch for {host} did not start: "
                                   f"{open(log.name, errors='replace').read()}")
            time.sleep(0.05)
        return hub

    def impair(self, host, delay_ms=0, jitter_ms=0, dup_percent=0, bandwidth=0, queue=0,
               reorder=False, inbound=False):
        """Runs the host's link through wirefilter with these faults, both directions but the
        copies, which only frames towards the host get, and the delay too when `inbound` (a new
        filter each call; all zero: a plain wire). `bandwidth` in bytes per second, `queue`
        the bytes held beyond it."""
        hub = self._splice(host)
        self._stop_filter(host)
        args = ["wirefilter", "-v", f"{hub}:tap://t{host}b"]
        # Left is the hub on the host's side, right the network: RL is towards the host.
        towards = "RL" if inbound else ""
        if delay_ms or jitter_ms:
            args += ["-d", towards + (f"{delay_ms}+{jitter_ms}" if jitter_ms else f"{delay_ms}")]
        if dup_percent:
            args += ["-D", f"RL{dup_percent}"]
        if bandwidth:
            args += ["-b", str(bandwidth)]
        if queue:
            args += ["-c", str(queue)]
        if reorder:
            args += ["-N"]
        log = open(os.path.join(self.dir, f"{host}.filter.log"), "ab")
        p = subprocess.Popen(self.exec_prefix("sw") + args, stdin=subprocess.PIPE, stdout=log,
                             stderr=log, start_new_session=True)
        self.filters[host] = p
        self.procs.append(p)
        # The filter joins the hub as a port: wait for the hub to list it.
        deadline = time.monotonic() + 10
        while len(os.listdir(hub)) < 2 or p.poll() is not None:
            if p.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"wirefilter for {host} did not start: "
                                   f"{open(log.name, errors='replace').read()}")
            time.sleep(0.05)

    def plain(self, host):
        """Takes the hub and the filter out of the host's link: its veth on the bridge again."""
        hub = os.path.join(self.dir, f"{host}.hub")
        if not os.path.exists(hub):
            return
        self._stop_filter(host)
        self._end(self.hubs.pop(host))
        self.ip("sw", "link", "set", "dev", host, "nomaster")
        self.ip("sw", "link", "set", "dev", host, "master", "br0")
        for dev in (f"t{host}a", f"t{host}b", f"b{host}"):
            self.ip("sw", "link", "del", dev)
        shutil.rmtree(hub, ignore_errors=True)

    def _stop_filter(self, host):
        p = self.filters.pop(host, None)
        if p:
            self._end(p)

    def _end(self, p):
        if p.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(p.pid, signal.SIGTERM)
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(p.pid, signal.SIGKILL)
                p.wait(timeout=5)
        if p.stdin:
            p.stdin.close()
        if p in self.procs:
            self.procs.remove(p)

    def close(self):
        for p in reversed(list(self.procs)):
            self._end(p)
        for ns in reversed(self.namespaces):
            for pid in run("ip", "netns", "pids", ns, check=False).split():
                with contextlib.suppress(ProcessLookupError, ValueError):
                    os.kill(int(pid), signal.SIGKILL)
            run("ip", "netns", "del", ns, check=False)
        self.namespaces = []
        shutil.rmtree(self.dir, ignore_errors=True)
