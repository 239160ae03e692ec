"""The cost of `quellor exclude` (run through exclude.sh).

Runs the real build/bin/quellorservice inside private namespaces
(tests/e2e/sandbox.py) and times in one hyperfine run `true`,
`quellor exclude true`, `quellor status` and `quellor split`. The figure
is the time exclude adds over a plain `true` (the difference of the
medians) as a ratio to the median of `quellor status` (which here asks a
stub for NetworkManager's word) and of `quellor split` (one request); the
target is at most 1.5x.
Standard library of /usr/bin/python3 only.
"""

import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
import client_start  # noqa: E402  (hyperfine's run and its quoting)
import load  # noqa: E402
import sandbox  # noqa: E402

TARGET = 1.5


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--runs", type=int, default=200, help="timed runs of each command (default %(default)s)")
    p.add_argument("--warmup", type=int, default=20, help="untimed runs first (default %(default)s)")
    args = p.parse_args()
    if not (2 <= args.runs <= 100000 and 0 <= args.warmup <= 10000):
        p.error("runs or warmup out of range")
    return args


def main():
    args = parse_args()
    load.enter_sandbox(["hyperfine"])
    quellor = sandbox.binary("quellor")
    sb = sandbox.Sandbox(hostname="quellor-bench")
    try:
        # NetworkManager's word for status: a stub that says nothing is up.
        sb.stub("nmcli")
        load.start_service(sb, 10)
        excluded = sb.run_client(["exclude", "true"])
        if excluded.returncode != 0:
            raise RuntimeError("quellor exclude true failed: %r" % ((excluded.stdout, excluded.stderr),))
        commands = [("true", ["/usr/bin/true"]),
                    ("quellor exclude true", [quellor, "exclude", "/usr/bin/true"]),
                    ("quellor status", [quellor, "status"]),
                    ("quellor split", [quellor, "split"])]
        # hyperfine runs them as the client does: with the service's address.
        for _, cmd in commands:
            probe = subprocess.run(cmd, env=dict(sb.service_env(), HOME="/root"), capture_output=True, text=True)
            if probe.returncode != 0:
                raise RuntimeError("%s, as hyperfine runs it: %r" % (" ".join(cmd), (probe.stdout, probe.stderr)))
        figures = client_start.hyperfine(commands, args, sb.service_env())
    finally:
        sb.close()
    for name, _ in commands:
        r = figures[name]
        print("  %-24s median %7.2f ms  mean %7.2f ms" % (name, r["median"] * 1e3, r["mean"] * 1e3))
    added = figures["quellor exclude true"]["median"] - figures["true"]["median"]
    # status asks NetworkManager (here a stub); split is one request alone.
    for reference in ("quellor status", "quellor split"):
        value = added / figures[reference]["median"]
        print("  exclude adds %.2f ms: %.2fx %s (target <= %.1fx, %s)"
              % (added * 1e3, value, reference, TARGET, "meets" if value <= TARGET else "misses"))


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit("interrupted; everything started was stopped")
