"""Capture files of UDP datagrams on this host, and tshark runs of the Drovane dissector over them.

Writes pcap files of raw IPv4 (link type 101) with synthesised IPv4 and UDP headers, and reads
pcap files of raw IPv4 or Ethernet back into (time, source port, destination port, payload).
"""

import os
import shutil
import socket
import struct
import subprocess
import unittest

LINKTYPE_ETHERNET = 1
LINKTYPE_RAW = 101
LINKTYPE_IPV4 = 228

DISSECTOR = os.path.join(os.environ.get("DRV_SOURCE_DIR", os.path.join(os.path.dirname(__file__),
                                                                       "..", "..")),
                         "tools", "wireshark", "drovane.lua")


def _checksum(header):
    total = sum(struct.unpack(f">{len(header) // 2}H", header))
    while total > 0xFFFF:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def ipv4_udp(payload, sport, dport, src=b"\x7f\0\0\1", dst=b"\x7f\0\0\1"):
    udp = struct.pack(">HHHH", sport, dport, 8 + len(payload), 0) + payload
    header = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0x4000, 64, 17, 0, src, dst)
    header = header[:10] + struct.pack(">H", _checksum(header)) + header[12:]
    return header + udp


def write_pcap(path, records, linktype=LINKTYPE_RAW):
    """records: (time in seconds, source port, destination port, UDP payload); raw IPv4, or
    Ethernet frames as a capture on the loopback interface has them."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, linktype))
        for when, sport, dport, payload in records:
            packet = ipv4_udp(payload, sport, dport)
            if linktype == LINKTYPE_ETHERNET:
                packet = bytes(12) + b"\x08\x00" + packet
            sec = int(when)
            usec = int(round((when - sec) * 1e6))
            f.write(struct.pack("<IIII", sec, usec, len(packet), len(packet)) + packet)


def read_pcap(path, addresses=False):
    """[(time, source port, destination port, UDP payload)] of the UDP/IPv4 packets of a pcap;
    with `addresses`, [(time, (source address, port), (destination address, port), payload)]."""
    with open(path, "rb") as f:
        return parse_pcap(f.read(), addresses)


def parse_pcap(data, addresses=False):
    """The same for the bytes of a pcap file or stream; a record cut short at the end is left."""
    if len(data) < 24:
        return []
    magic = struct.unpack("<I", data[:4])[0]
    if magic in (0xA1B2C3D4, 0xA1B23C4D):
        order = "<"
    else:
        order = ">"
        magic = struct.unpack(">I", data[:4])[0]
    scale = 1e-9 if magic == 0xA1B23C4D else 1e-6
    linktype = struct.unpack(order + "I", data[20:24])[0] & 0x0FFFFFFF
    out, pos = [], 24
    while pos + 16 <= len(data):
        sec, frac, caplen, _ = struct.unpack(order + "IIII", data[pos:pos + 16])
        if pos + 16 + caplen > len(data):
            break
        packet = data[pos + 16:pos + 16 + caplen]
        pos += 16 + caplen
        if linktype == LINKTYPE_ETHERNET:
            if packet[12:14] != b"\x08\x00":
                continue
            packet = packet[14:]
        elif linktype not in (LINKTYPE_RAW, LINKTYPE_IPV4):
            raise AssertionError(f"link type {linktype} not read here")
        if len(packet) < 28 or packet[0] >> 4 != 4 or packet[9] != 17:
            continue
        ihl = (packet[0] & 0x0F) * 4
        sport, dport, length = struct.unpack(">HHH", packet[ihl:ihl + 6])
        if addresses:
            sport = (socket.inet_ntoa(packet[12:16]), sport)
            dport = (socket.inet_ntoa(packet[16:20]), dport)
        out.append((sec + frac * scale, sport, dport, packet[ihl + 8:ihl + length]))
    return out


def tshark_or_skip():
    """Path of tshark; a test that needs it fails as root (CI installs it) and skips otherwise."""
    path = shutil.which("tshark")
    if path:
        return path
    if os.geteuid() == 0:
        raise AssertionError("tshark is not installed (scripts/test installs it as root)")
    raise unittest.SkipTest("tshark is not installed (run scripts/test as root to install it)")


def tshark_fields(capture, fields, display_filter=None, two_pass=False, extra=()):
    """One list of field values per dissected packet (values of repeated fields joined by ',')."""
    argv = [tshark_or_skip(), "-n", "-r", capture, "-X", f"lua_script:{DISSECTOR}", "-T",
            "fields", "-E", "separator=\t", "-E", "occurrence=a", "-E", "aggregator=,"]
    if two_pass:
        argv.append("-2")
    if display_filter:
        argv += ["-Y", display_filter]
    # A Lua error in a dissector shows as an expert message of its packet: each run checks.
    added = "_ws.expert.message" not in fields
    for name in list(fields) + (["_ws.expert.message"] if added else []):
        argv += ["-e", name]
    argv += list(extra)
    run = subprocess.run(argv, capture_output=True, timeout=120,
                         env=dict(os.environ, TZ="UTC", LC_ALL="C"))
    if run.returncode != 0:
        raise AssertionError(f"tshark exited {run.returncode}: {run.stderr.decode(errors='replace')}")
    if b"Lua Error" in run.stderr or b"Lua Error" in run.stdout:
        errors = [ln for ln in run.stdout.decode(errors="replace").split("\n") if "Lua Error" in ln]
        raise AssertionError(f"Lua error: {run.stderr.decode(errors='replace')} {errors[:5]}")
    lines = run.stdout.decode(errors="replace").split("\n")
    return [line.split("\t")[:-1 if added else None] for line in lines if line]
