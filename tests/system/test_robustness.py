"""Malformed and foreign datagrams on the receive port: survived, and the domain still answers."""

import os
import re
import struct
import unittest

import drovane_harness as h

PAYLOAD = h.PAYLOAD_SIZE


def header(payload_size, mark=0xEC0A, msg_id=h.PLATFORM_STATUS_REQUEST, domain=2):
    return h.eli(msg_id, pd=0, domain=domain, payload_size=payload_size, mark=mark)


BAD_DATAGRAMS = [
    ("one byte", b"\x30"),
    ("three bytes", b"\x30\x01\x00"),
    ("header only, no ELI header", h.fragment(b"")),
    ("BEGIN-END shorter than an ELI header", h.fragment(b"\xec\x0a\x02\x02\x00\x00")),
    ("BEGIN shorter than an ELI header", h.fragment(b"\xec\x0a\x02", h.BEGIN)),
    ("BEGIN-END without the mark", h.fragment(header(0, mark=0x1234))),
    ("BEGIN-END payloadSize huge", h.fragment(header(0xFFFFFFFF))),
    ("BEGIN-END payloadSize wraps past 32 bits", h.fragment(header(0xFFFFFFEC) + b"x" * 8)),
    ("BEGIN-END payloadSize larger than content", h.fragment(header(100) + b"x" * 8)),
    ("BEGIN full size, payloadSize huge",
     h.fragment(header(0xFFFFFFFF) + b"\0" * (PAYLOAD - 20), h.BEGIN, plid=2)),
    ("END after the huge BEGIN", h.fragment(b"y" * 100, h.END, plid=2)),
    ("BEGIN full size, payloadSize below its content",
     h.fragment(header(1) + b"\0" * (PAYLOAD - 20), h.BEGIN, plid=4)),
    ("END overrunning the expected size",
     h.fragment(b"z" * 1000, h.END, plid=4)),
    ("BEGIN full size, then an END too long for it",
     h.fragment(header(PAYLOAD + 10 - 20) + b"\0" * (PAYLOAD - 20), h.BEGIN, plid=5)),
    ("END too long", h.fragment(b"w" * 5000, h.END, plid=5)),
    ("short BEGIN", h.fragment(header(PAYLOAD * 2) + b"\0" * 100, h.BEGIN, plid=6)),
    ("BEGIN of a three-fragment message",
     h.fragment(header(PAYLOAD * 3 - 20) + b"\0" * (PAYLOAD - 20), h.BEGIN, plid=7)),
    ("short MIDDLE", h.fragment(b"m" * 10, h.MIDDLE, plid=7)),
    ("END after the short MIDDLE", h.fragment(b"n" * PAYLOAD, h.END, plid=7)),
    ("END before BEGIN", h.fragment(b"e" * 10, h.END, plid=6)),
    ("platform status with no payload", h.single(h.eli(h.PLATFORM_STATUS, pd=0))),
    ("pull with a short payload", h.single(h.eli(h.VERSIONED_DATA_PULL, b"\xff\xff", pd=0))),
    ("empty datagram", b""),
]


def random_datagrams(rng, count):
    """Seeded noise: raw bytes and fragments with plausible headers, never a platform message
    (domain 2) that could legitimately change the state the test checks afterwards, and never
    a MIDDLE fragment, whose refusal on an empty slot is the line the barrier waits for."""
    out = []
    for _ in range(count):
        kind = rng.randrange(4)
        if kind == 0:
            data = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 64)))
        else:
            part = rng.choice([h.BEGIN, h.END, h.BEGIN_END])
            body = bytearray(rng.randrange(256) for _ in range(rng.randrange(0, 80)))
            if kind >= 2 and len(body) >= 16:
                body[0:2] = b"\xec\x0a"
                body[12:16] = struct.pack(">I", rng.choice(
                    [0, max(0, len(body) - 20), rng.randrange(1 << 32), 0xFFFFFFFF, 65503]))
            if part == h.BEGIN and kind == 3:
                body += bytes(max(0, PAYLOAD - len(body)))
            if len(body) >= 4 and body[3] == 2:
                body[3] = 3
            data = bytes([rng.randrange(256) & 0xCF | part, rng.randrange(256)]) + \
                bytes(rng.randrange(256) for _ in range(2)) + bytes(body)
        if data[0] & 0x30 == h.MIDDLE:
            data = bytes([data[0] | h.END]) + data[1:]
        out.append(data)
    return out


class BadInput(h.DomainTest):
    def setUp(self):
        self.d = self.domain().start()
        self.d.wait_up()

    def assert_still_answers(self):
        d = self.d
        self.assertTrue(d.alive(), "pdDrovane has died")
        d.clear_of_heartbeat()
        before, out_start = len(d.pm_rx), len(d.out)
        d.send(h.single(h.eli(h.PLATFORM_STATUS_REQUEST, pd=0), plid=1, chid=1))
        d.barrier(timeout=15)
        d.settle()
        beats = self.heartbeats_between(d, out_start)
        replies = d.pm_rx[before:]
        self.assertEqual(len(replies), 1 + beats, [r.data.hex() for r in replies])
        self.assertTrue(all(h.is_status(r.data, 1) for r in replies))
        self.assertTrue(d.alive(), "pdDrovane has died")

    def test_malformed_datagrams_survived(self):
        for name, datagram in BAD_DATAGRAMS:
            self.d.send(datagram)
        self.d.barrier(timeout=15)
        self.assertIn(b"failed to receive message - errno", self.d.out)
        self.assert_still_answers()

    def test_seeded_random_datagrams_survived(self):
        seed = int(os.environ.get("DRV_RANDOM_SEED", "20240517"))
        print(f"seed {seed}", flush=True)
        for i, datagram in enumerate(random_datagrams(h.seeded_random(seed), 400)):
            self.d.send(datagram)
            if i % 50 == 49:
                # Every noise datagram is to be read, so the receive queue must not overflow.
                self.d.barrier(timeout=15)
        self.d.barrier(timeout=30)
        # The noise did reach reassembly: most of it is refused there, one line each.
        refused = (self.d.count_out(b"reassemble ERROR") -
                   self.d.count_out(b"MIDDLE received before BEGIN"))
        print(f"refused by reassembly: {refused} of 400", flush=True)
        self.assertGreater(refused, 200)
        self.assert_still_answers()


class OtherHost(h.DomainTest):
    """A second network namespace plays another host (the harness's OtherHost)."""

    def setUp(self):
        self.other = h.OtherHost(self, "drvpeer")
        self.d = self.domain().start()
        self.d.wait_up()

    def send_from_other_host(self, datagram):
        self.other.send(datagram)

    def test_datagrams_from_another_host_dropped(self):
        d = self.d
        d.clear_of_heartbeat(need=3.5)
        before, out_start = len(d.pm_rx), len(d.out)
        request = h.single(h.eli(h.PLATFORM_STATUS_REQUEST, pd=0))
        self.send_from_other_host(request)
        self.send_from_other_host(h.single(h.eli(h.PLATFORM_STATUS, h.status_payload(0), pd=1)))
        far = re.escape(self.other.FAR_ADDRESS.encode())
        drop = d.wait_out(re.compile(rb"(?i)drop[^\n]*" + far), start=out_start)
        self.assertTrue(drop)
        # Then a local request: the one reply is its answer, and this domain is still up.
        d.send(request)
        d.barrier()
        d.settle()
        beats = self.heartbeats_between(d, out_start)
        replies = d.pm_rx[before:]
        self.assertEqual(len(replies), 1 + beats, [r.data.hex() for r in replies])
        self.assertTrue(all(h.is_status(r.data, 1) for r in replies),
                        [r.data.hex() for r in replies])


if __name__ == "__main__":
    unittest.main()
