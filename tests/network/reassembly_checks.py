"""Senders kept apart in reassembly, across hosts.

The platform manager sends 5-fragment requests from its host; after each of their fragments,
once it is in the board's socket, a host of the accepted network sends a message of one
fragment with the platform manager's own platform and channel ids. Each request is still
answered, and each slipped message is taken too (its record is printed), with no message
abandoned. As the control that shows the slips matter, the platform manager slips the same
messages into its own requests: then every request is abandoned at its first slip, one line
each.

register(network_checks) adds the check under the letter "c", beside duplicates and
reordering.
"""

import time

REQUESTS = 10
UNKNOWN_LINE = b"ELI_In received UNKNOWN_OPERATION error"


def register(nc):
    h = nc.h
    pd = nc.PD
    # The platform manager's ids, as nc.fragments numbers them by default.
    slip = h.single(h.eli(h.UNKNOWN_OPERATION), plid=0, chid=1)

    def arrive(d, send, timeout=5):
        """Sends one datagram and waits until it is in the board's socket."""
        before = nc.udp_in(d.lab)
        send()
        deadline = time.monotonic() + timeout
        while nc.udp_in(d.lab) < before + 1:
            if time.monotonic() > deadline:
                d.test.fail(f"a datagram did not reach the board within {timeout} s")
            d.pump(0.005)

    def run(d, slipper):
        """(answers, slipped messages taken, messages abandoned) for REQUESTS requests with a
        slip after each fragment from `slipper`."""
        marks = d.open_window()
        out = len(d.out)
        counter = 0
        for _ in range(REQUESTS):
            five = nc.fragments(nc.request(nc.BIG), 0, 1, counter)
            counter = (counter + len(five)) % 65536
            for g in five:
                arrive(d, lambda g=g: d.send(g))
                arrive(d, lambda: slipper.sendto(slip, (pd, h.PD_PORT)))
        got, _, _ = d.close_window(marks)
        return got, d.count_out(UNKNOWN_LINE, out), d.count_out(nc.SECOND_MESSAGE, out)

    @nc.check("c", "senders apart")
    def check_senders_apart(tc, lab):
        d = nc.fresh_domain(tc, lab)
        acc = lab.udp("acc")
        tc.addCleanup(acc.close)
        slips = REQUESTS * 5
        got, taken, abandoned = run(d, acc)
        row = (f"{REQUESTS} 5-fragment requests of the platform manager, a 1-fragment message "
               f"with its ids from 10.77.1.5 after each fragment: {got} answered, {taken} of "
               f"{slips} slipped messages taken, {abandoned} abandoned")
        tc.assertEqual((got, taken, abandoned), (REQUESTS, slips, 0), row)
        got_c, taken_c, abandoned_c = run(d, d.pm)
        control = (f"the same slips from the platform manager's own socket: {got_c} answered, "
                   f"{abandoned_c} abandoned")
        tc.assertEqual((got_c, taken_c, abandoned_c), (0, slips, REQUESTS), control)
        nc.assert_alive(tc, d)
        return f"{row}; {control}"

    return check_senders_apart
