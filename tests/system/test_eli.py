"""ELI messages from the platform manager: dispatch, replies, logs and reassembly."""

import struct
import unittest

import drovane_harness as h

PAYLOAD = h.PAYLOAD_SIZE


class Dispatch(h.DomainTest):
    def setUp(self):
        self.d = self.domain().start()
        self.d.wait_up()
        # The module reports on standard output when it starts, on a thread of its own and maybe
        # after the first heartbeat; once RUNNING is sent its report is written, and a barrier
        # then reads it, so that no case finds it in its window.
        self.d.wait_mon(lambda data: data == h.STATE_LINE + b"RUNNING", what="RUNNING")
        self.d.barrier()

    def exchange(self, *datagrams):
        """Sends the datagrams, waits until they are handled; (replies, stdout text) after."""
        d = self.d
        d.clear_of_heartbeat()
        before, out_start = len(d.pm_rx), len(d.out)
        for g in datagrams:
            d.send(g)
        d.barrier()
        d.settle()
        # Heartbeats may fall into the window: each is one status datagram and one line.
        beats = self.heartbeats_between(d, out_start)
        replies = d.pm_rx[before:]
        return replies, beats, bytes(d.out[out_start:])

    def test_status_request_from_platform_manager_answered_once(self):
        replies, beats, _ = self.exchange(h.single(h.eli(h.PLATFORM_STATUS_REQUEST, pd=0)))
        self.assertEqual(len(replies), 1 + beats, [r.data.hex() for r in replies])
        counter = h.decode(self.d.pm_rx[2].data)["counter"] + 1
        self.assertEqual(replies[0].data, h.expected_status_datagram(counter, 1))

    def test_status_request_from_unknown_domain_logged_not_answered(self):
        replies, beats, text = self.exchange(h.single(h.eli(h.PLATFORM_STATUS_REQUEST, pd=5)))
        self.assertRegex(text, h.container_line(b"ERROR - failed to Get_Send_VC_ID for PD - 5\n"))
        self.assertEqual(len(replies), beats, [r.data.hex() for r in replies])

    def test_logged_message_ids(self):
        cases = [
            # The texts have no line end of their own: each record still is a line.
            (h.UNKNOWN_OPERATION, struct.pack(">I", 7),
             b"ELI_In received UNKNOWN_OPERATION error\n"),
            (9, b"", b"ELI_In received an unhandled message type\n"),
        ]
        for msg_id, payload, line in cases:
            with self.subTest(id=msg_id):
                replies, beats, text = self.exchange(h.single(h.eli(msg_id, payload, pd=0)))
                self.assertRegex(text, h.container_line(line))
                self.assertEqual(text.count(line), 1)
                self.assertEqual(len(replies), beats)

    def test_silent_messages_leave_no_trace(self):
        cases = [
            ("service operation", h.eli(0x1234, b"abcd", pd=0, domain=1)),
            ("domain 7", h.eli(h.PLATFORM_STATUS_REQUEST, pd=0, domain=7)),
            ("pull all", h.eli(h.VERSIONED_DATA_PULL, struct.pack(">I", 0xFFFFFFFF), pd=0)),
            ("pull one", h.eli(h.VERSIONED_DATA_PULL, struct.pack(">I", 5), pd=0)),
        ]
        for name, message in cases:
            with self.subTest(name):
                replies, beats, text = self.exchange(h.single(message))
                self.assertEqual(len(replies), beats, [r.data.hex() for r in replies])
                # Nothing but heartbeats and the barrier's own line.
                rest = [ln for ln in text.split(b"\n") if ln and b"alive - sent PD status" not in ln
                        and b"MIDDLE received before BEGIN" not in ln]
                self.assertEqual(rest, [])

    def test_three_fragment_request_is_reassembled_and_answered(self):
        n = 77
        size = 2 * PAYLOAD + n
        message = h.eli(h.PLATFORM_STATUS_REQUEST, bytes(range(256)) * 600, pd=0)[:size]
        message = message[:12] + struct.pack(">I", size - 20) + message[16:]
        self.assertEqual(len(message), size)
        frags = [h.fragment(message[:PAYLOAD], h.BEGIN, plid=3, chid=7, counter=500),
                 h.fragment(message[PAYLOAD:2 * PAYLOAD], h.MIDDLE, plid=3, chid=7, counter=501),
                 h.fragment(message[2 * PAYLOAD:], h.END, plid=3, chid=7, counter=502)]
        self.assertEqual([len(f) for f in frags], [h.FRAGMENT_SIZE, h.FRAGMENT_SIZE, n + 4])
        replies, beats, text = self.exchange(*frags)
        self.assertNotIn(b"reassemble ERROR - Total", text)
        self.assertEqual(len(replies), 1 + beats, text)
        self.assertTrue(all(h.is_status(r.data, 1) for r in replies))

    def test_own_status_down_stays_down_and_drops_requests(self):
        d = self.d
        before = len(d.pm_rx)
        d.send(h.single(h.eli(h.PLATFORM_STATUS, h.status_payload(0), pd=1)))
        d.wait_pm(before + 1, what="announcement of the change")
        self.assertTrue(h.is_status(d.pm_rx[before].data, 0), d.pm_rx[before].data.hex())
        # From now on everything is dropped at the gate, a request and a status up included.
        replies, beats, _ = self.exchange(
            h.single(h.eli(h.PLATFORM_STATUS_REQUEST, pd=0)),
            h.single(h.eli(h.PLATFORM_STATUS, h.status_payload(1), pd=1)),
            h.single(h.eli(h.PLATFORM_STATUS, h.status_payload(1), pd=0)))
        self.assertEqual(len(replies), beats, [r.data.hex() for r in replies])
        self.assertTrue(all(h.is_status(r.data, 0) for r in replies))
        # The next heartbeat still announces down.
        count = len(d.pm_rx)
        d.wait_pm(count + 1, timeout=10, what="heartbeat status")
        self.assertTrue(h.is_status(d.pm_rx[count].data, 0), d.pm_rx[count].data.hex())
        self.assertEqual(d.count_out(b"is now up"), 0)


if __name__ == "__main__":
    unittest.main()
