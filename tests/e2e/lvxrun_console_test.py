#!/usr/bin/env python3
"""lvxrun as a user runs it from a shell: command files, help without a home, the answer to a
bad option, a map whose directory cannot be entered, a command file that does not parse, and a
request of maps on a host thread with its debug records.

Usage: lvxrun_console_test.py LVXRUN [RUN_THREAD_HOST]"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

LVXRUN = None
RUN_THREAD_HOST = None
GENERAL_HELP = "Usage: lvxrun MAP [options]"


class LvxrunTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="lvxrun_e2e_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.write("copy.qmc", "map copy\ninput 1 file in.txt\noutput 1 file out.txt\ncopy 1 1\n")
        self.write("in.txt", "hello\n")

    def write(self, name, text):
        with open(os.path.join(self.dir, name), "w") as f:
            f.write(text)

    def run_lvxrun(self, args, home=True):
        env = {k: v for k, v in os.environ.items() if not k.startswith("LVX_")}
        if home:
            env.update(LVX_HOME_DIR=self.dir, LVX_TMP_DIR=self.dir)
        # The console writes its texts on standard error; both streams are read as one.
        return subprocess.run([LVXRUN] + args, cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)

    def test_command_file_names_the_maps(self):
        self.write("requests.txt", os.path.join(self.dir, "copy.qmc") + "\n")
        r = self.run_lvxrun(["@requests.txt"])
        self.assertEqual(r.returncode, 0, r.stdout)
        with open(os.path.join(self.dir, "out.txt")) as f:
            self.assertEqual(f.read(), "hello\n")

    def test_help_and_missing_arguments(self):
        # (arguments, with a home, expected status, a text the output holds)
        cases = [
            (["-?"], False, 0, GENERAL_HELP),
            (["-?A"], False, 0, "Audit log: -A"),
            ([], False, 54, GENERAL_HELP),
            ([], True, 54, GENERAL_HELP),
        ]
        for args, home, status, text in cases:
            with self.subTest(args=args, home=home):
                r = self.run_lvxrun(args, home=home)
                self.assertEqual(r.returncode, status, r.stdout)
                self.assertIn(text, r.stdout)

    def test_a_bad_option_letter_shows_the_general_help(self):
        for option in ("-Q", "-EX1", "-"):
            with self.subTest(option=option):
                r = self.run_lvxrun(["copy.qmc", option])
                self.assertEqual(r.returncode, 56, r.stdout)
                self.assertIn(GENERAL_HELP, r.stdout)
                self.assertIn("Return code 56:", r.stdout)
                self.assertFalse(os.path.exists(os.path.join(self.dir, "out.txt")))

    def test_a_map_directory_that_cannot_be_entered_is_told_and_the_next_map_runs(self):
        r = self.run_lvxrun([os.path.join(self.dir, "gone", "m.qmc"), "copy.qmc"])
        self.assertIn("The map directory is not valid.", r.stdout)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertTrue(os.path.exists(os.path.join(self.dir, "out.txt")), r.stdout)

    def test_a_command_file_that_does_not_parse_gives_its_own_code(self):
        for text, code in (("copy.qmc -Q\n", 56), ("copy.qmc\n@other.txt\n", 55)):
            with self.subTest(text=text):
                self.write("bad.txt", text)
                r = self.run_lvxrun(["@bad.txt"])
                self.assertEqual(r.returncode, code, r.stdout)
                self.assertIn("Return code %d:" % code, r.stdout)

    def test_a_map_text_that_does_not_load_is_named_with_the_line_and_reason(self):
        self.write("typo.qmc", "map typo\ninput 1 echo in\noutput 1 echo out\ntransfrom 1 1 upper\n")
        self.write("parent.qmc", "map parent\ninput 1 echo in\noutput 1 echo out\ncopy 1 1\n"
                                 "exit RUN typo \"-IE1 x -OE1\" out=1\n")
        reason = "line 4: unknown statement transfrom"
        # (arguments, status, what the output holds)
        cases = [
            (["typo.qmc", "-L"], 108, "The map cannot be loaded: " + reason),
            (["parent.qmc", "-IE1", "x", "-OE1", "-WM"], 30,
             "Cause: The map " + os.path.join(self.dir, "typo.qmc") + " cannot be loaded: " + reason),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                r = self.run_lvxrun(args)
                self.assertEqual(r.returncode, status, r.stdout)
                self.assertIn(text, r.stdout)

    def test_requests_on_a_host_thread_carry_an_api_reference(self):
        if RUN_THREAD_HOST is None:
            self.skipTest("no host program")
        env = {k: v for k, v in os.environ.items() if not k.startswith("LVX_")}
        env.update(LVX_HOME_DIR=self.dir, LVX_TMP_DIR=self.dir, LVX_DEBUG="TRUE", LVX_FILE_LOCKING="TRUE")
        r = subprocess.run([RUN_THREAD_HOST, os.path.join(self.dir, "copy.qmc")], cwd=self.dir, env=env,
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(os.path.join(self.dir, "ioDebug.log"), errors="replace") as f:
            records = re.split(r"\n(?=PROCESS_ID: )", f.read())
        running = [rec for rec in records if "API RUNNING" in rec]
        self.assertEqual(len(running), 2, records)
        refs = [int(re.match(r"PROCESS_ID: \d+, API_REF: (\d+)", rec).group(1)) for rec in running]
        # The second request ran on a thread of its own: its records carry a number of their own.
        self.assertNotEqual(refs[1], 0, running)
        self.assertNotEqual(refs[1], refs[0], running)


if __name__ == "__main__":
    LVXRUN = sys.argv[1]
    if len(sys.argv) > 2:
        RUN_THREAD_HOST = sys.argv[2]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
