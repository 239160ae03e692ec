"""Fresh Linux namespaces for black-box tests, made with unshare(1).

A test script that must run inside namespaces of its own calls

    namespaces.reenter(("mount", "net", "uts"))

first: the script is run again under `unshare` with the same arguments and
loopback up, and the outer run ends with the inner run's exit status. When
namespaces cannot be made (not root, no unshare, refused by the kernel) it
ends with status 77, which ctest reports as a skip.

`unavailable(kinds)` tells why namespaces of those kinds cannot be made
(None when they can), and `unshare_argv(kinds)` is the command prefix that
runs one program inside new ones.

Only the standard library is used.
"""

import os
import shutil
import subprocess
import sys

SKIP = 77
INSIDE = "QUELLOR_TEST_IN_NAMESPACES"


def skip(reason):
    print("SKIP: " + reason, flush=True)
    sys.exit(SKIP)


def unshare_argv(kinds):
    """`unshare --KIND...` (with private mount propagation when a mount
    namespace is made) followed by `--`."""
    argv = ["unshare"] + ["--" + kind for kind in kinds]
    if "mount" in kinds:
        argv += ["--propagation", "private"]
    return argv + ["--"]


def unavailable(kinds):
    """The reason namespaces of `kinds` cannot be made here, or None."""
    if os.geteuid() != 0:
        return "namespaces need root"
    if shutil.which("unshare") is None:
        return "unshare is not installed"
    probe = subprocess.run(unshare_argv(kinds) + ["true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return "namespaces are not available here: " + probe.stderr.strip()
    return None


def inside():
    return os.environ.get(INSIDE) == "1"


def reenter(kinds):
    """Runs the calling script again inside new namespaces of `kinds` and
    returns there, with loopback up; the outer run exits with its status."""
    if inside():
        if "net" in kinds:
            subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    reason = unavailable(kinds)
    if reason:
        skip(reason)
    env = dict(os.environ, **{INSIDE: "1"})
    result = subprocess.run(unshare_argv(kinds) + [sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:],
                            env=env)
    sys.exit(result.returncode)
