"""One pdDrovane run under valgrind's leak check, for scripts/test-leak; run it inside a private
network namespace (tests/netns_run.sh), since it binds the fixed ports.

Starts the program in a fresh working directory with the deployed PINFO file, waits for its
start-up (and, with --fatal, for the module's fatal-error restart: IDLE after READY), offers it
the seeded datagram mix of drv_load_sender (rejected fragments, whole and two-fragment messages,
status requests, partial messages, all freed again by the sender's sweep), then kills it with
the signal given and reads valgrind's report: the leak check must have run, and it must count
no error (definite and indirect leaks count as errors, as do invalid reads and writes).

    leak_run.py --pd PROGRAM --sender DRV_LOAD_SENDER [--fatal] [--signal TERM|INT]
                [--datagrams N] [--rate R]
"""

import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

PM_PORT, MONITOR_PORT = 60001, 60421
STATE = b"$3_Drovane/Drovane_main_Instance:"


def pinfo_bytes():
    header = b"PINFO\0Drovane.dat\0" + bytes([1, 200])
    binary = bytes.fromhex("D2040000 52D3A658 780DF007 02000000 9A99993F 33331340") + bytes(32)
    return header + binary + b"1234, 1487328082, 133172600, 2, 1.2, 2.3"


def bound(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", port))
    s.settimeout(0.2)
    return s


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pd", required=True)
    ap.add_argument("--sender", required=True)
    ap.add_argument("--fatal", action="store_true")
    ap.add_argument("--signal", choices=["TERM", "INT"], default="TERM")
    ap.add_argument("--datagrams", type=int, default=6000)
    ap.add_argument("--rate", type=float, default=400.0)
    args = ap.parse_args()
    if os.environ.get("DRV_IN_NETNS") != "1":
        print("leak_run.py: run it through tests/netns_run.sh", flush=True)
        return 2

    work = tempfile.mkdtemp(prefix="drv-leak-")
    try:
        return run(args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run(args, work):
    os.makedirs(os.path.join(work, "DeployedPinfo/Drovane"))
    with open(os.path.join(work, "DeployedPinfo/Drovane/Drovane.dat"), "wb") as f:
        f.write(pinfo_bytes())
    vg_log = os.path.join(work, "valgrind.log")
    out_path = os.path.join(work, "stdout.log")
    pm, mon = bound(PM_PORT), bound(MONITOR_PORT)
    command = ["valgrind", "--leak-check=full", "--errors-for-leak-kinds=definite,indirect",
               "--show-leak-kinds=definite,indirect,possible", "--num-callers=30",
               f"--log-file={vg_log}", os.path.abspath(args.pd)]
    print("== " + " ".join(command), flush=True)
    with open(out_path, "wb") as out:
        proc = subprocess.Popen(command, cwd=work, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT)
    try:
        return drive(args, proc, pm, mon, vg_log, out_path)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def wait_for(what, limit, condition):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if condition():
            return True
    print(f"leak_run.py: no {what} within {limit} s", flush=True)
    return False


def drive(args, proc, pm, mon, vg_log, out_path):
    statuses, states = [0], []

    def pump():
        got = False
        for s, sink in ((pm, None), (mon, states)):
            try:
                data = s.recv(65536)
            except (socket.timeout, BlockingIOError):
                continue
            got = True
            if sink is None:
                statuses[0] += 1
            elif data.startswith(STATE):
                sink.append(data[len(STATE):].decode())
        return got

    expected = ["READY", "IDLE"] if args.fatal else ["READY", "RUNNING"]
    ok = wait_for("start-up statuses", 90, lambda: pump() and statuses[0] >= 3)
    ok = ok and wait_for(f"states {expected}", 60,
                         lambda: pump() is not None and states[:2] == expected)
    if args.fatal and ok:
        ok = wait_for("the fault handler line", 30,
                      lambda: b"FAULT HANDLER NOT FOUND" in open(out_path, "rb").read())
    pm.close()
    mon.close()
    if not ok or proc.poll() is not None:
        print(open(out_path, "rb").read().decode(errors="replace")[-4000:], flush=True)
        return 1
    print(f"== started; module states {states}", flush=True)

    sender = subprocess.run([args.sender, "--datagrams", str(args.datagrams), "--rate",
                             str(args.rate), "--seed", "7"], capture_output=True, text=True,
                            timeout=600)
    print(sender.stdout + sender.stderr, end="", flush=True)
    if sender.returncode != 0 or proc.poll() is not None:
        print(f"leak_run.py: sender exited {sender.returncode}, pdDrovane "
              f"{'alive' if proc.poll() is None else f'exited {proc.returncode}'}", flush=True)
        return 1

    sig = signal.SIGTERM if args.signal == "TERM" else signal.SIGINT
    proc.send_signal(sig)
    try:
        proc.wait(timeout=180)
    except subprocess.TimeoutExpired:
        print("leak_run.py: pdDrovane did not end on the signal", flush=True)
        return 1
    report = open(vg_log, errors="replace").read()
    out = open(out_path, "rb").read()
    lines, rejected = out.count(b"\n"), out.count(b"reassemble ERROR")
    print(f"== ended with {proc.returncode}; {lines} lines on standard output, "
          f"{rejected} rejected fragments reported", flush=True)
    summary = re.search(r"==\d+== HEAP SUMMARY:.*", report, re.S)
    print(summary.group(0) if summary else report[-6000:], flush=True)

    failures = []
    if proc.returncode != -sig:
        failures.append(f"ended with {proc.returncode}, not by SIG{args.signal}")
    if "HEAP SUMMARY" not in report or not ("LEAK SUMMARY" in report or
                                            "All heap blocks were freed" in report):
        failures.append("valgrind ran no leak check when the process was killed")
    errors = re.search(r"ERROR SUMMARY: (\d+) errors", report)
    if not errors or errors.group(1) != "0":
        failures.append(f"valgrind counted errors: {errors.group(0) if errors else 'no summary'}")
    for kind in ("definitely", "indirectly"):
        lost = re.search(kind + r" lost: ([\d,]+) bytes", report)
        if lost and lost.group(1) != "0":
            failures.append(f"{kind} lost {lost.group(1)} bytes")
    # Three kinds of "possibly lost" block belong to the C library, not to us: a thread's TLS
    # block (pthread_create's _dl_allocate_tls; the threads are never joined, and an ended
    # queue thread's block is kept for reuse), the unwinder that pthread_exit loads once
    # (__libc_unwind_link_get), and the dynamic loader's table of the objects loaded, which it
    # grows when the start-up opens the unwinder for good (_dl_find_object_update, pointed to
    # only from inside). Any other one is a fault.
    library_blocks = ("_dl_allocate_tls", "__libc_unwind_link_get", "_dl_find_object_update")
    for record in re.findall(r"==\d+== (\S+ bytes in \S+ blocks are possibly lost.*?)==\d+== \n",
                             report, re.S):
        if not any(block in record for block in library_blocks):
            failures.append("possibly lost outside the C library's thread blocks:\n" + record)
    if rejected == 0:
        failures.append("no rejected fragment reached the program")
    for f in failures:
        print("leak_run.py: " + f, flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
