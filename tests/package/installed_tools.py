"""The installed drovane-tools: tshark finds the dissector where the package put it, without
being told (no -X), and dissects a capture with it; the installed tools answer --version with
the package's version.

Set by scripts/test-package:
  DRV_LUA_PLUGIN  the dissector's installed path
  DRV_VERSION     the package's version
"""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "system"))

import drovane_harness as h  # noqa: E402
import wire_pcap  # noqa: E402


def tshark(*args):
    run = subprocess.run(["tshark", *args], capture_output=True, timeout=120,
                         env=dict(os.environ, TZ="UTC", LC_ALL="C"))
    if run.returncode != 0:
        raise AssertionError(f"tshark {args} exited {run.returncode}: {run.stderr!r}")
    return run.stdout.decode(errors="replace")


class InstalledTools(unittest.TestCase):
    def test_tshark_loads_the_installed_dissector_by_itself(self):
        plugin = os.environ["DRV_LUA_PLUGIN"]
        folders = dict(line.split(":", 1) for line in tshark("-G", "folders").splitlines()
                       if ":" in line)
        self.assertEqual(os.path.dirname(plugin), folders["Global Lua Plugins"].strip())
        plugins = tshark("-G", "plugins")
        self.assertIn(plugin, plugins)

    def test_tshark_dissects_a_capture_with_it(self):
        with tempfile.TemporaryDirectory() as work:
            capture = os.path.join(work, "session.pcap")
            wire_pcap.write_pcap(capture, [
                (1797000000.0, 40000, h.PM_PORT, h.expected_status_datagram(0, 0)),
                (1797000000.5, 40000, h.PM_PORT, h.expected_status_datagram(1, 1)),
                (1797000001.0, 40000, h.MONITOR_PORT,
                 b"$4_pdDrovane~Level1/1797000001 0:alive - sent PD status\n"),
            ])
            out = tshark("-n", "-r", capture, "-T", "fields", "-E", "separator=|",
                         "-e", "frame.protocols", "-e", "drovane.eli.id", "-e", "drovane.status",
                         "-e", "drovane.counter", "-e", "_ws.expert.message")
        rows = [line.split("|") for line in out.splitlines()]
        self.assertEqual(len(rows), 3, out)
        self.assertTrue(rows[0][0].endswith(":drovane"), rows[0])
        self.assertEqual(rows[0][1:4], ["1", "0", "0"])
        self.assertEqual(rows[1][1:4], ["1", "1", "1"])
        self.assertTrue(rows[2][0].endswith(":drovane_log"), rows[2])
        self.assertNotIn("Lua Error", out)

    def test_installed_tools_print_the_package_version(self):
        for tool in ("drovane-pm", "drovane-monitor"):
            run = subprocess.run([f"/usr/bin/{tool}", "--version"], capture_output=True,
                                 timeout=30)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertIn(os.environ["DRV_VERSION"].encode(), run.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
