#!/usr/bin/python3
"""The test command's guard (scripts/decoy_session.py) against commands that
touch its decoy session as a leaky test would, and one that does not: each
fault is named, with the program and the test that made it; the command's
own status comes through; without dbus-daemon the files are still guarded.

Usage: decoy_session_test.py <decoy_session.py> <folder of test_home.py>
"""
import os
import subprocess
import sys
import tempfile
import unittest

GUARD = sys.argv[1]
sys.path.insert(0, sys.argv[2])
from test_home import TestHome  # noqa: E402

VOLKEN = '"VOLKEN Claude OAuth"'


class DecoySessionGuard(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = TestHome(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def guard(self, *args, path=None):
        env = self.home.env()
        if path is not None:
            env["PATH"] = path
        p = subprocess.run(["/usr/bin/python3", GUARD, *args], env=env, capture_output=True, text=True,
                           timeout=120, stdin=subprocess.DEVNULL)
        return p.returncode, p.stdout + p.stderr

    def run_sh(self, script, **kw):
        return self.guard("--run", "--", "sh", "-c", script, **kw)

    def test_faults_are_named(self):
        cases = [
            # (what the command does, words that must be in the verdict)
            ("secret-tool lookup service " + VOLKEN + " >/dev/null",
             # secret-tool may leave before it is asked for its process.
             ["Secret Service calls reached the decoy bus", "org.freedesktop.Secret.Service.SearchItems",
              "org.freedesktop.Secret.Service.GetSecrets", "1 connections to the decoy bus"]),
            # A refresh written back: the same item, another secret.
            ("printf new | secret-tool store --label=" + VOLKEN + " service " + VOLKEN
             + " account default xdg:schema dev.volken.Credential",
             ['item "VOLKEN Claude OAuth" changed:', "secret: 205 bytes -> b'new'", "CreateItem",
              "changed ~/.local/share/keyrings/login.keyring"]),
            ("secret-tool clear service 'Claude Code-credentials'",
             ['item "Claude Code-credentials" removed']),
            # Only a connection, held open for a moment: named by program.
            ("timeout 1 gdbus monitor --session --dest org.freedesktop.DBus >/dev/null; true",
             ["1 connections to the decoy bus", "gdbus monitor --session"]),
            ('mkdir -p "$XDG_DATA_HOME/icons/new" && echo x > "$XDG_DATA_HOME/icons/new/a" && '
             'chmod 600 "$HOME/.bashrc" && echo y >> "$HOME/.claude/.credentials.json" && '
             'rm "$XDG_CONFIG_HOME/autostart/VOLKEN.desktop" && echo z > "$XDG_RUNTIME_DIR/left"',
             ["created folder ~/.local/share/icons/new (1 entries inside)", "changed ~/.bashrc: mode 644 -> 600",
              "changed ~/.claude/.credentials.json: size", "removed file ~/.config/autostart/VOLKEN.desktop",
              "created file $XDG_RUNTIME_DIR/left"]),
        ]
        for script, words in cases:
            with self.subTest(script=script):
                status, out = self.run_sh(script)
                self.assertEqual(status, 1, out)
                self.assertIn("FAIL", out)
                for w in words:
                    self.assertIn(w, out)

    def test_a_quiet_command_passes_and_keeps_its_status(self):
        status, out = self.run_sh('test -s "$HOME/.codex/auth.json" && test -S "$XDG_RUNTIME_DIR/bus"')
        self.assertEqual(status, 0, out)
        self.assertIn("pass: every keyring item byte-identical, no connection to the decoy bus", out)
        status, out = self.run_sh("exit 3")
        self.assertEqual(status, 3, out)
        self.assertIn("pass:", out)

    def test_names_the_ctest_test(self):
        folder = os.path.join(self.tmp.name, "suite")
        os.makedirs(folder)
        with open(os.path.join(folder, "CTestTestfile.cmake"), "w") as f:
            f.write('add_test(quiet "/bin/true")\n'
                    'add_test(leaky "/usr/bin/timeout" "1" "gdbus" "monitor" "--session" "--dest" '
                    '"org.freedesktop.DBus")\n'
                    'set_tests_properties(leaky PROPERTIES WILL_FAIL TRUE)\n')
        status, out = self.guard("--ctest", folder, "--", "-j2")
        self.assertEqual(status, 1, out)
        self.assertIn("  leaky: 1 (gdbus)", out)

    def test_without_a_bus_the_files_are_still_guarded(self):
        bin_dir = os.path.join(self.tmp.name, "bin")
        os.makedirs(bin_dir)
        for tool in ("sh", "touch"):
            os.symlink("/bin/" + tool, os.path.join(bin_dir, tool))
        status, out = self.run_sh('touch "$HOME/.cache/new"', path=bin_dir)
        self.assertEqual(status, 1, out)
        self.assertIn("dbus-daemon not found", out)
        self.assertIn("created file ~/.cache/new", out)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
