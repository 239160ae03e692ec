"""The demonstration's second shell (bash scripts/demo.sh shell): it opens
in the namespaces of the sandbox a running demonstration recorded, in the
checkout, with the built programs on PATH and completion loaded; without a
running demonstration it says so in one line."""

import json
import os
import pty
import select
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import sandbox  # noqa: E402

sandbox.enter()

ROOT = sandbox.SOURCE_DIR
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import demo_shell  # noqa: E402

DEMO = os.path.join(ROOT, "scripts", "demo.sh")


def comm(pid):
    with open("/proc/%d/comm" % pid) as f:
        return f.read().strip()


def read_until_closed(master, timeout=60):
    """What the shell on `master` wrote until it ended."""
    output = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not select.select([master], [], [], 1)[0]:
            continue
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        output += chunk
    return output.decode()


class SecondShellTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.session = os.path.join(self.dir, "session.json")
        self.env = dict(os.environ, QUELLOR_DEMO_SESSION=self.session, TERM="dumb", INPUTRC="/dev/null")

    def test_opens_in_the_sandbox_in_the_checkout_with_completion(self):
        # The client side's namespaces, held as the demonstration holds them.
        holder = subprocess.Popen(sandbox.namespaces.unshare_argv(("net", "mount", "uts")) +
                                  ["sh", "-c", "hostname demo-client && exec sleep infinity"])
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        deadline = time.monotonic() + 10
        while comm(holder.pid) != "sleep":
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        rc = os.path.join(self.dir, "second.bashrc")
        demo_shell.shell_rc(rc, demo_shell.SECOND_BANNER, os.path.dirname(sandbox.binary("quellor")))
        with open(self.session, "w") as f:
            json.dump({"client_pid": holder.pid, "second_rc": rc}, f)

        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        shell = subprocess.Popen(["bash", DEMO, "shell"], stdin=slave, stdout=slave, stderr=slave, env=self.env,
                                 start_new_session=True, cwd="/")
        os.close(slave)
        self.addCleanup(shell.wait)
        self.addCleanup(shell.kill)
        os.write(master, b"printf '[%s]' \"$(pwd)\" \"$(hostname)\"; echo\n")
        os.write(master, b"quellor disc\t\x01printf '[%s]' \n")
        os.write(master, b"exit\n")
        text = read_until_closed(master)
        self.assertIn("Another shell in the Quellor demonstration sandbox", text)
        self.assertIn("[%s][demo-client]" % ROOT, text)
        self.assertIn("[quellor][disconnect]", text)

    def test_without_a_running_demonstration(self):
        r = subprocess.run(["bash", DEMO, "shell"], env=self.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "")
        self.assertTrue(r.stderr.startswith("Error: no demonstration sandbox is running (start one with: "
                                            "bash scripts/demo.sh)"), r.stderr)


if __name__ == "__main__":
    unittest.main()
