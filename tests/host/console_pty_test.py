#!/usr/bin/env python3
"""The console program lvxrun driven in a pseudo-terminal: a help topic paged at the screen size,
the card listing of -L, the progress line, and Ctrl-C stopping a long map with code 1.

Usage: console_pty_test.py LVXRUN"""
import fcntl
import os
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

LVXRUN = None


class Console:
    """lvxrun on the slave side of a pty of the given height; the test reads the master side."""

    def __init__(self, args, cwd, rows=40):
        self.master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, 100, 0, 0))

        def controlling_tty():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        env = dict(os.environ, LVX_HOME_DIR=cwd, LVX_TMP_DIR=cwd)
        self.proc = subprocess.Popen([LVXRUN] + args, stdin=slave, stdout=slave, stderr=slave, cwd=cwd, env=env,
                                     start_new_session=True, preexec_fn=controlling_tty)
        os.close(slave)
        self.output = b""

    def read_until(self, needle, timeout=20.0):
        """Reads until needle appears (True) or the time-out or the end of output (False)."""
        end = time.monotonic() + timeout
        while needle not in self.output:
            left = end - time.monotonic()
            if left <= 0:
                return False
            ready, _, _ = select.select([self.master], [], [], left)
            if not ready:
                continue
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                return False
            if not chunk:
                return False
            self.output += chunk
        return True

    def send(self, data):
        os.write(self.master, data)

    def finish(self, timeout=30.0):
        """Reads what is left and waits for the exit status."""
        end = time.monotonic() + timeout
        while self.proc.poll() is None and time.monotonic() < end:
            self.read_until(b"\0never\0", timeout=0.2)
        self.read_until(b"\0never\0", timeout=0.2)
        if self.proc.poll() is None:
            self.proc.kill()
        os.close(self.master)
        return self.proc.wait()

    def text(self):
        return self.output.decode("utf-8", "replace").replace("\r\n", "\n")


class ConsoleTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="lvxrun_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        with open(os.path.join(self.dir, "cards.qmc"), "w") as f:
            f.write("map cards\ninput 1 file in1.txt label=orders\ninput 2 db stock label=stock\n"
                    "output 1 file out.txt label=report\ncopy 1 1\n")
        with open(os.path.join(self.dir, "slow.qmc"), "w") as f:
            f.write("map slow\ninput 1 file in1.txt\noutput 1 file out.txt\ncopy 1 1\nsleep 60000\n")
        with open(os.path.join(self.dir, "in1.txt"), "w") as f:
            f.write("data\n")

    def test_help_topic_pages_at_the_screen_size(self):
        rows = 10
        c = Console(["-?I"], self.dir, rows=rows)
        self.assertTrue(c.read_until(b"Hit ENTER to continue"), c.text())
        first_page = c.text().split("Hit ENTER to continue")[0]
        self.assertEqual(first_page.count("\n"), rows - 1, first_page)
        self.assertTrue(first_page.startswith("Input card overrides: -I<kind><n>"), first_page)
        # The program waits for ENTER: nothing beyond the first page arrives meanwhile.
        self.assertFalse(c.read_until(b"Kinds:\n    F", timeout=0.5) and "-?L" in c.text())
        # One ENTER per page until the program ends (60 lines: about seven pages).
        for _ in range(20):
            if c.proc.poll() is not None:
                break
            prompts = c.output.count(b"Hit ENTER to continue")
            c.send(b"\n")
            while c.proc.poll() is None and c.output.count(b"Hit ENTER to continue") == prompts:
                c.read_until(b"\0never\0", timeout=0.2)
        status = c.finish()
        self.assertEqual(status, 0, c.text())
        self.assertIn("  -?L   list a map's cards", c.text())
        self.assertGreaterEqual(c.text().count("Hit ENTER to continue"), 6)

    def test_a_map_that_does_not_load_names_its_cause_on_stderr(self):
        with open(os.path.join(self.dir, "bad.qmc"), "w") as f:
            f.write("map bad\ninput 1 file in1.txt\nfrobnicate 1\n")
        env = dict(os.environ, LVX_HOME_DIR=self.dir, LVX_TMP_DIR=self.dir)
        for name, code, cause in (("bad.qmc", 6, "line 3: unknown statement frobnicate"),
                                  ("missing.qmc", 3, "the map cannot be opened")):
            with self.subTest(name=name):
                r = subprocess.run([LVXRUN, os.path.join(self.dir, name)], cwd=self.dir, env=env,
                                   stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(b"The map cannot be loaded: ", r.stderr)
                self.assertIn(cause.encode(), r.stderr)

    def test_card_listing_numbers_cards_per_direction(self):
        c = Console([os.path.join(self.dir, "cards.qmc"), "-L"], self.dir)
        status = c.finish()
        text = c.text()
        self.assertEqual(status, 0, text)
        lines = [l for l in text.split("\n") if " # " in l]
        self.assertEqual(len(lines), 3, text)
        self.assertRegex(lines[0], r"^ Input #   1  orders +F .*/in1\.txt$")
        self.assertRegex(lines[1], r"^ Input #   2  stock +D stock$")
        self.assertRegex(lines[2], r"^Output #   1  report +F .*/out\.txt$")
        self.assertFalse(os.path.exists(os.path.join(self.dir, "out.txt")), "a listed map was run")

    def test_progress_line_and_ctrl_c_stop_a_long_map(self):
        c = Console([os.path.join(self.dir, "slow.qmc"), "-R1"], self.dir)
        self.assertTrue(c.read_until(b"In "), c.text())
        self.assertTrue(c.read_until(b"Out ", timeout=5), c.text())
        started = time.monotonic()
        c.send(b"\x03")
        status = c.finish()
        text = c.text()
        self.assertEqual(status, 1, text)
        self.assertLess(time.monotonic() - started, 30, "the map ran on after Ctrl-C")
        self.assertIn("Return code 1:", text)
        self.assertRegex(text, r"In \d+/\d+  Out \d+/\d+  00:0\d")


if __name__ == "__main__":
    LVXRUN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
