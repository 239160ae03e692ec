"""The demonstration's shells: the start-up file each one reads (prompt,
the programs built, the checkout as the working folder, completion
loaded), the session file through which a running demonstration tells
where its sandbox is, and the second shell opened into it. Standard
library only."""

import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Where a running demonstration says which sandbox it made.
SESSION = os.environ.get("QUELLOR_DEMO_SESSION", "/tmp/quellor-demo-session.json")

SECOND_BANNER = """
Another shell in the Quellor demonstration sandbox (the first shell still
runs; the sandbox goes when that one leaves). Try: quellor status --watch
"""


def shell_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def shell_rc(path, banner, bindir):
    """Writes the shell's start-up file."""
    with open(path, "w") as f:
        f.write("PS1='(quellor sandbox) \\w# '\nexport PATH=%s\ncd %s\n"
                "source <(quellor --generate-completion=bash)\ncat <<'END'\n%s\nEND\n"
                % (shell_quote(bindir + ":/usr/sbin:/usr/bin:/sbin:/bin"), shell_quote(ROOT), banner))


def record_session(client_pid, second_rc):
    """Tells second_shell where the client side of the sandbox is."""
    with open(SESSION, "w") as f:
        json.dump({"client_pid": client_pid, "second_rc": second_rc}, f)


def forget_session():
    try:
        os.unlink(SESSION)
    except FileNotFoundError:
        pass


def second_shell():
    """A shell on the client side of the running demonstration's sandbox;
    its exit status."""
    try:
        with open(SESSION) as f:
            session = json.load(f)
        pid = int(session["client_pid"])
        os.kill(pid, 0)
        rc = session["second_rc"]
    except (OSError, ValueError, KeyError) as e:
        print("Error: no demonstration sandbox is running (start one with: bash scripts/demo.sh): %s" % e,
              file=sys.stderr)
        return 1
    argv = ["nsenter", "-t", str(pid), "-m", "-n", "-u", "--", "bash", "--rcfile", rc, "-i"]
    return subprocess.call(argv, env=dict(os.environ, PATH="/usr/sbin:/usr/bin:/sbin:/bin"))
