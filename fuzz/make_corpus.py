#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/ from real messages."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
PAYLOAD_SIZE = 65503


def eli(domain, sender, msg_id, payload):
    return struct.pack(">HBBIIII", 0xEC0A, 2, domain, sender, msg_id, len(payload), 0) + payload


def fragments(message, plid=0, chid=1, counter=0):
    if len(message) <= PAYLOAD_SIZE:
        return [bytes([0x30 | plid, chid]) + struct.pack(">H", counter) + message]
    out, pos = [], 0
    while len(message) - pos > PAYLOAD_SIZE:
        part = 0x00 if pos == 0 else 0x10
        out.append(bytes([part | plid, chid]) + struct.pack(">H", counter) +
                   message[pos:pos + PAYLOAD_SIZE])
        pos += PAYLOAD_SIZE
        counter = (counter + 1) & 0xFFFF
    out.append(bytes([0x20 | plid, chid]) + struct.pack(">H", counter) + message[pos:])
    return out


def sequence(datagrams):
    return b"".join(struct.pack(">H", len(d)) + d for d in datagrams)


def write(target, name, content):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(content)


# The platform manager's status (up), as at start-up, and its status request.
status_up = eli(2, 0, 1, struct.pack(">I", 1) + struct.pack("<I", 0x12345678))
request = eli(2, 0, 2, b"")
write("fuzz_datagrams", "platform_status", sequence(fragments(status_up)))
write("fuzz_datagrams", "status_request", sequence(fragments(status_up) + fragments(request)))
# A message of three fragments (BEGIN, MIDDLE, END).
big = eli(2, 0, 9, bytes((i * 7) & 0xFF for i in range(2 * PAYLOAD_SIZE + 5 - 20)))
write("fuzz_datagrams", "three_fragments", sequence(fragments(status_up) + fragments(big)))

# The PINFO file as the generator writes it: 20-byte header, 56-byte record, 40 characters.
record = struct.pack("<IIII", 1234, 1487328082, 133172600, 2) + struct.pack("<2f", 1.2, 2.3)
record += bytes(32)
pinfo = b"PINFO\0Drovane.dat\0" + bytes([1, 200]) + record + b"1234, 1487328082, 133172600, 2, 1.2, 2.3"
assert len(pinfo) == 116
write("fuzz_pinfo", "drovane_dat", pinfo)

# Decoder inputs: the first byte picks the type.
some_type = struct.pack(">IIII", 1, 2, 3, 1) + struct.pack(">f", 1.0)
write("fuzz_deserialisers", "some_type", bytes([27]) + some_type)
write("fuzz_deserialisers", "log_abc", bytes([23]) + struct.pack(">I", 3) + b"abc")
write("fuzz_deserialisers", "string128", bytes([25]) + b'"Drovane.dat"'.ljust(128, b"\0"))
write("fuzz_deserialisers", "an_array", bytes([26]) + struct.pack(">I", 2) + struct.pack(">2f", 1.2, 2.3))
write("fuzz_deserialisers", "double", bytes([12]) + struct.pack(">d", 1.0))
