"""Runs one real-network test module; exits 77 (skipped) with the reason
when the machine cannot host the sandbox."""

import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sandbox  # noqa: E402


def _terminate(signum, frame):
    # Unwind normally so that every sandbox is torn down.
    raise SystemExit(128 + signum)


def main(argv):
    signal.signal(signal.SIGTERM, _terminate)
    try:
        sandbox.check_available()
    except sandbox.SandboxUnavailable as e:
        print("SKIPPED: real-network sandbox unavailable: %s" % e)
        return 77
    suite = unittest.defaultTestLoader.loadTestsFromNames(argv[1:])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
