"""The module's PINFO report and its lifecycle, with Brelwick's file and without a file."""

import os
import re
import tempfile
import unittest

import drovane_harness as h

STATE = h.STATE_LINE
PROPERTY = b'Drovane_main__START__received: property PINFOFile = "Drovane.dat"\n'
VALUES = b"Drovane_main__START__received: pinfoValue.refNo = 1234 data[1] = 2.3\n"
REPORT = [
    PROPERTY,
    b"Drovane_main__START__received: reading PINFO from 'Drovane.dat', ver = 1.200\n",
    b"Reading the binary content...\n",
    VALUES,
    b"Reading the ASCII content...\n",
    VALUES,
]
INVALID = (b"Drovane_main__START__received: invalid PINFO file.\n"
           b"  key  =  (should be 'PINFO')\n"
           b"  file =  (should be 'Drovane.dat')\n")


def report_lines(out):
    """The module's own lines of standard output: container lines, heartbeats and the real-time
    fallback lines of other threads left out."""
    return h.without_rt_fallback([ln + b"\n" for ln in bytes(out).split(b"\n")
                                  if ln and not ln.startswith(b"$4_")])


class Pinfo(h.DomainTest):
    def wait_state(self, d, name):
        return d.wait_mon(lambda data: data == STATE + name, timeout=10, what=f"state {name}")

    def test_brelwick_file_is_generated_exactly(self):
        data = h.generated_pinfo()
        self.assertEqual(len(data), 116)
        self.assertEqual(data[:20], b"PINFO\0Drovane.dat\0\x01\xc8")
        self.assertEqual(data[20:76].hex(), "d2040000" "52d3a658" "780df007" "02000000"
                         "9a99993f" "33331340" + "00" * 32)
        self.assertEqual(data[76:], b"1234, 1487328082, 133172600, 2, 1.2, 2.3")

    def test_report_with_brelwick_file(self):
        d = self.domain(pinfo=True).start()
        ready = self.wait_state(d, b"READY")
        running = self.wait_state(d, b"RUNNING")
        first = d.wait_out(PROPERTY)
        d.wait_out(VALUES, start=d.wait_out(VALUES, start=first.end()).end())
        lines = report_lines(d.out)
        start = lines.index(PROPERTY)
        self.assertEqual(lines[start:start + len(REPORT)], REPORT)
        self.assertNotIn(b"FAILED TO OPEN PINFO FILE", d.out)
        # READY was sent before the report was written: it is read no later than the report's
        # first line, since each pass reads standard output before the sockets.
        self.assertLessEqual(ready.turn, d.out_turn(first.start()))
        # RUNNING is sent after the report's last line was written, but standard output is
        # handed on by a writer thread of its own, so that line may be read any time later: what
        # is fixed is the order of the two datagrams, and of the lines among themselves.
        self.assertLess(d.mon_rx.index(ready), d.mon_rx.index(running))
        print(f"READY after {ready.when - d.started:.3f} s, RUNNING after "
              f"{running.when - d.started:.3f} s", flush=True)

    def test_missing_file(self):
        d = self.domain(pinfo=None).start()
        failed = d.wait_out(h.container_line(
            b"FAILED TO OPEN PINFO FILE: DeployedPinfo/Drovane/Drovane.dat\n"))
        self.assertTrue(failed)
        warning = re.compile(rb"-?\d+ seconds, -?\d+ nanoseconds:0:WARNING:cpu:pdDrovane:"
                             rb"read_myPINFOFile error code 8\n")
        d.wait_out(warning)
        d.wait(lambda: INVALID in b"".join(report_lines(d.out)), 10, "invalid-file report")
        self.wait_state(d, b"READY")
        self.wait_state(d, b"RUNNING")
        tagged = re.compile(rb"\A\$5_pdDrovane~WARNING/" + h.TIME +
                            rb":read_myPINFOFile error code 8\n\Z")
        d.wait_mon(lambda data: tagged.match(data) is not None, what="$5_ warning")
        self.assertEqual(d.count_out(b"Reading the binary content"), 0)
        lines = report_lines(d.out)
        self.assertEqual(lines[lines.index(PROPERTY) + 1:][:4],
                         [warning.search(d.out).group(0)] + INVALID.splitlines(keepends=True))

    def test_file_that_cannot_be_opened_is_explained_on_standard_error(self):
        # What is at the path, and the reason the line then gives.
        def folder_at_path(top):
            os.makedirs(os.path.join(top, h.PINFO_RELATIVE))

        def file_at_folder(top):
            os.makedirs(os.path.join(top, "DeployedPinfo"))
            open(os.path.join(top, "DeployedPinfo", "Drovane"), "wb").close()

        for what, make, reason in [("nothing", lambda top: None, "No such file or directory"),
                                   ("a folder", folder_at_path, "not a regular file"),
                                   ("a file for a folder", file_at_folder, "Not a directory")]:
            with self.subTest(at_the_path=what):
                d = h.Domain(self, pinfo=None)
                make(d.workdir)
                err = tempfile.TemporaryFile()
                self.addCleanup(err.close)
                d.start(stderr=err)
                d.wait_out(h.container_line(
                    b"FAILED TO OPEN PINFO FILE: DeployedPinfo/Drovane/Drovane.dat\n"))
                self.wait_state(d, b"RUNNING")
                d.stop()
                # The next case binds the peers' ports again.
                d.pm.close()
                d.mon.close()
                err.seek(0)
                self.assertEqual(err.read().decode(),
                                 "pdDrovane: cannot open the PINFO file "
                                 f"{h.PINFO_RELATIVE} from the working directory "
                                 f"{os.path.realpath(d.workdir)}: {reason}\n")
                self.assertNotIn(b"working directory", d.out)


if __name__ == "__main__":
    unittest.main()
