#!/usr/bin/python3
"""Exit statuses and streams of the real quellor executable, and the bash
completion script driving it.

Usage: process_test.py PATH/TO/quellor PATH/TO/quellor.bash-completion

The check of a failing command runs quellor in a fresh network namespace,
where nothing listens on the service's address; it is skipped when the
namespace cannot be made (not root, or no unshare).
"""
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import namespaces  # noqa: E402

QUELLOR = ""
COMPLETION = ""


def run(args, env=None, prefix=()):
    return subprocess.run([*prefix, QUELLOR, *args], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, env=env, timeout=30)


class ExitStatusTest(unittest.TestCase):
    def test_statuses_and_streams(self):
        cases = [
            # args, status, stdout, stderr
            (["--version"], 0, "quellor version 1.8\n", ""),
            (["frobnicate"], 3, "", "No help topic for 'frobnicate'\n"),
            (["help", "frobnicate"], 3, "", "No help topic for 'frobnicate'\n"),
            (["s"], 0, "quellor servers has been deprecated.  Use quellor server instead.\n", ""),
            (["server", "frobnicate"], 0, "Please see usage statement by running: quellor server help\n", ""),
            (["server", "--generate-bash-completion"], 0, "show\nlist\nset\nhelp\nh\n", ""),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (status, out, err))

    def test_usage_errors_end_with_status_one(self):
        for args, first in [(["--frob"], "Incorrect Usage. "), (["connect", "--servername"], "Incorrect Usage: ")]:
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual(r.returncode, 1)
                self.assertTrue(r.stdout.startswith(first), r.stdout)
                self.assertEqual(r.stderr, "")

    def test_help_ends_with_status_zero(self):
        r = run(["connect", "--help"])
        self.assertEqual(r.returncode, 0)
        self.assertIn("--help, -h", r.stdout)

    def test_failed_command_ends_with_status_one_and_one_message(self):
        reason = namespaces.unavailable(("net",))
        if reason:
            self.skipTest(reason)
        # No service can answer inside an empty network namespace.
        r = run(["logout"], prefix=namespaces.unshare_argv(("net",)))
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (1, "Error: quellorservice is not running (no answer on 127.0.0.1:3747)\n", ""))


class DistrustedListenerTest(unittest.TestCase):
    def test_nothing_is_sent_to_a_listener_of_another_user(self):
        reason = namespaces.unavailable(("net",))
        if reason:
            self.skipTest(reason)
        line = ("Error: the program listening on 127.0.0.1:3747 is not quellorservice "
                "(it belongs to uid 1000); not sending it anything\n")
        cases = [
            # args, status, stdout
            (["login", "alice", "secret"], 1, line),
            (["login"], 1, line),  # asks who is logged in before it prompts
            (["status"], 1, line),
            (["connect", "Paris"], 1, line),
            (["server", "list"], 1, line),
            (["killswitch", "on"], 1, line),
            # Completion stays silent.
            (["connect", "--generate-bash-completion"], 0, ""),
        ]
        driver = os.path.join(os.path.dirname(os.path.abspath(__file__)), "impostor.py")
        r = subprocess.run([*namespaces.unshare_argv(("net",)), sys.executable, driver, QUELLOR,
                            *[json.dumps(args) for args, _, _ in cases]],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        got = json.loads(r.stdout)
        for (args, status, out), run in zip(cases, got["runs"]):
            with self.subTest(args=args):
                self.assertEqual(run, [status, out, ""])
        self.assertEqual(got["received"], "")


class CompletionScriptTest(unittest.TestCase):
    def complete(self, *words):
        script = (
            f'source "{COMPLETION}"\n'
            'COMP_WORDS=("$@"); COMP_CWORD=$(( $# - 1 ))\n'
            '_quellor\n'
            'printf "%s\\n" "${COMPREPLY[@]}"\n'
        )
        r = subprocess.run(["bash", "-c", script, "bash", QUELLOR, *words],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.split()

    def test_candidates(self):
        cases = [
            (("",), ["login", "l", "logout", "o", "refresh", "r", "configure", "n", "servers", "s",
                     "protocols", "p", "connect", "c", "disconnect", "d", "pause", "resume", "server", "protocol", "status",
                     "killswitch", "autoconnect", "dns", "exclude", "split", "report", "help", "h"]),
            (("status", "--"), ["--json", "--watch", "--help"]),
            (("lo",), ["login", "logout"]),
            (("server", "s"), ["show", "set"]),
            (("protocol", ""), ["show", "list", "set", "help", "h"]),
            (("connect", "--s"), ["--servername"]),
            (("connect", "--servername", "Paris", "--"), ["--servername", "--protocol", "--fastest", "--help"]),
            (("login", "alice", ""), []),
        ]
        for words, want in cases:
            with self.subTest(words=words):
                self.assertEqual(self.complete(*words), want)


if __name__ == "__main__":
    QUELLOR, COMPLETION = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
