#!/usr/bin/python3
"""drovane-console under load, with a page open in headless Chromium: the domain's burst
(1000 status requests back to back, each answered) and a flood of log records. Prints what the
console received and what the page showed, the page's update rate, and the console's CPU time
and memory; and checks that every datagram the kernel delivered was counted (what it dropped
for a full buffer is read from the namespace's counters).

    tests/netns_run.sh bench/console_bench.py [BUILD_DIR] [--records N]

Runs in a network namespace of its own (the fixed ports); BUILD_DIR defaults to build/default.
"""

import argparse
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import http.client

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PD_PORT, MONITOR_PORT, HTTP_PORT = 60000, 60421, 8080


def request_datagram(counter):
    """One BEGIN-END fragment of a PLATFORM_STATUS_REQUEST from the platform manager."""
    eli = struct.pack(">HBBIIII", 0xEC0A, 2, 2, 0, 2, 0, 0)
    return bytes([0x30, 1]) + struct.pack(">H", counter & 0xFFFF) + eli


def get_state():
    c = http.client.HTTPConnection("127.0.0.1", HTTP_PORT, timeout=10)
    c.request("GET", "/state")
    s = json.loads(c.getresponse().read())
    c.close()
    return s


def udp_drops():
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    return int(rows[1][rows[0].index("RcvbufErrors")])


def proc_figures(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    cpu = (int(fields[11]) + int(fields[12])) / ticks
    mem = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                mem[key] = int(value.split()[0])
    return cpu, mem


def wait_for(what, condition, timeout):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            sys.exit(f"console_bench: no {what} within {timeout} s")
        time.sleep(0.05)  # a poll interval


def page(build):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    profile = tempfile.mkdtemp(prefix="drv-bench-chromium-")
    opts = webdriver.ChromeOptions()
    opts.binary_location = shutil.which("chromium")
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", f"--user-data-dir={profile}", "--window-size=1400,1800"):
        opts.add_argument(flag)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    d = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=opts)
    return d, profile


def page_stats(d):
    return d.execute_script("return Object.assign({}, window.drovaneConsole)")


def phase(name, d, pid, send, expect_counter, expected, timeout=60):
    """Runs `send`, then waits until the console counted `expected` more of `expect_counter`
    (less what the kernel dropped); prints the figures."""
    before, drops0 = get_state()["counters"], udp_drops()
    cpu0, _ = proc_figures(pid)
    stats0, t0 = page_stats(d), time.monotonic()
    sent = send()
    wait_for(f"{name} counted", lambda: get_state()["counters"][expect_counter] -
             before[expect_counter] + (udp_drops() - drops0) >= expected, timeout)
    received_at = time.monotonic()
    # The page has caught up once its event count stops short of nothing new for 0.5 s.
    last = page_stats(d)["events"]
    while True:
        time.sleep(0.5)
        now = page_stats(d)["events"]
        if now == last:
            break
        last = now
    shown_at = time.monotonic() - 0.5
    after, drops = get_state()["counters"], udp_drops() - drops0
    cpu1, mem = proc_figures(pid)
    stats1 = page_stats(d)
    got = after[expect_counter] - before[expect_counter]
    renders = stats1["renders"] - stats0["renders"]
    span = max(shown_at - t0, 1e-3)
    # The domain's own heartbeat may add a status or a record meanwhile: never a loss.
    lost = max(0, expected - got - drops)
    print(f"{name}: sent {sent}, console counted {got} {expect_counter}, kernel dropped "
          f"{drops}, lost otherwise {lost}")
    print(f"  received in {received_at - t0:.2f} s, shown by the page in {shown_at - t0:.2f} s; "
          f"page events {stats1['events'] - stats0['events']}, missed "
          f"{stats1['missed'] - stats0['missed']}, {renders} redraws "
          f"({renders / span:.1f} a second)")
    print(f"  console CPU {cpu1 - cpu0:.2f} s, RSS {mem['VmRSS'] / 1024:.1f} MiB, "
          f"peak {mem['VmHWM'] / 1024:.1f} MiB")
    return lost


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(ROOT, "build", "default"))
    ap.add_argument("--records", type=int, default=50000)
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    work = tempfile.mkdtemp(prefix="drv-bench-console-")
    procs = []
    try:
        con = subprocess.Popen([os.path.join(args.build, "tools", "drovane-console")],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        procs.append(con)
        con.stdout.readline()  # the line that says where to open it, once it listens
        dom = subprocess.Popen([os.path.join(args.build, "pdDrovane")], cwd=work,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(dom)
        d, profile = page(args.build)
        d.get(f"http://127.0.0.1:{HTTP_PORT}/")
        wait_for("the domain up", lambda: get_state()["domain"]["status"] == 1, 20)
        cpu, mem = proc_figures(con.pid)
        print(f"idle: console CPU {cpu:.2f} s since its start, RSS {mem['VmRSS'] / 1024:.1f} MiB")

        def burst():
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as tx:
                for i in range(1000):
                    tx.sendto(request_datagram(i), ("127.0.0.1", PD_PORT))
            return 1000

        def flood():
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as tx:
                for i in range(args.records):
                    tx.sendto(b"$5_pdDrovane~INFO/1 2:flood record %d\n" % i,
                              ("127.0.0.1", MONITOR_PORT))
            return args.records

        lost = phase("burst of 1000 requests", d, con.pid, burst, "statuses", 1000)
        lost += phase(f"flood of {args.records} log records", d, con.pid, flood, "logRecords",
                      args.records)
        d.quit()
        shutil.rmtree(profile, True)
        return 1 if lost != 0 else 0
    finally:
        for p in reversed(procs):
            p.terminate()
            p.wait(timeout=10)
        shutil.rmtree(work, True)


if __name__ == "__main__":
    sys.exit(main())
