"""A Tab after `quellor connect ` with the names route against the whole
records, side by side (run through tab_names.sh).

Runs the real build/bin/quellorservice inside private mount, network and
UTS namespaces (tests/e2e/sandbox.py: loopback only, /etc behind a
temporary overlay, its own host name) with a logged-in account whose
settings hold 2,000 locations, then times in one hyperfine run:

1. build/bin/tab_names records and build/bin/tab_names names: the same
   program asking GET /settings/servers (the whole records, as completion
   did before) or GET /servers/names (names and host names only), each
   decoding, sorting and printing every name; the ratio names/records
   (target <= 0.6x);
2. `quellor connect --generate-bash-completion` (the client as a Tab runs
   it) and a Tab through the bash completion script (bash sources it and
   runs its function), beside bash doing nothing, against the 50 ms goal.

Prints the median and mean wall time and the CPU time of each, the ratio
and the answers' sizes. Standard library of /usr/bin/python3 only.
"""

import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
import client_start  # noqa: E402  (hyperfine and quoting)
import load  # noqa: E402  (the settings document and the service start)
import sandbox  # noqa: E402

COMPLETION = os.path.join(os.path.dirname(HERE), "packaging", "quellor.bash-completion")


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--locations", type=int, default=2000,
                   help="locations in the account settings (default %(default)s)")
    p.add_argument("--runs", type=int, default=200, help="timed runs of each command (default %(default)s)")
    p.add_argument("--warmup", type=int, default=20, help="untimed runs of each command first (default %(default)s)")
    args = p.parse_args()
    for value, low, high in ((args.locations, 1, 100000), (args.runs, 2, 100000), (args.warmup, 0, 10000)):
        if not low <= value <= high:
            p.error("%s is out of range %s..%s" % (value, low, high))
    return args


def main():
    args = parse_args()
    load.enter_sandbox(["hyperfine"])
    quellor = sandbox.binary("quellor")
    tab = sandbox.binary("tab_names")
    for path, what in ((quellor, "build the project first"),
                       (tab, "build the project with its benchmarks (QUELLOR_BENCH=ON)")):
        client_start.need(path, what)

    sb = sandbox.Sandbox(hostname="quellor-bench")
    try:
        load.start_service(sb, args.locations)
        records = sb.request("GET", "/settings/servers")
        names = sb.request("GET", "/servers/names")
        if records.status != 200 or names.status != 200:
            raise RuntimeError("service not ready: %r %r" % (records, names))
        got = len(records.json() or [])
        print("GET /settings/servers: %d bytes; GET /servers/names: %d bytes (%.2fx); %d locations"
              % (len(records.body), len(names.body), len(names.body) / len(records.body), got))
        with open("/proc/loadavg") as f:
            print("%d cores, load average %s (other work on the machine skews the figures)"
                  % (os.cpu_count(), " ".join(f.read().split()[:3])), flush=True)

        # Each way must list every name (and the host names beside them).
        for argv in ([tab, "records"], [tab, "names"], [quellor, "connect", "--generate-bash-completion"]):
            r = subprocess.run(argv, env=sb.service_env(), capture_output=True, text=True, timeout=60)
            if r.returncode != 0 or len(r.stdout.splitlines()) < got:
                raise RuntimeError("%s lists %d names: %s" % (argv, len(r.stdout.splitlines()), r.stderr))
        # The Tab fails (and hyperfine with it) unless every name came back.
        script = ('source %s; COMP_WORDS=(%s connect ""); COMP_CWORD=2; _quellor; '
                  '((${#COMPREPLY[@]} >= %d))' % (client_start.quote(COMPLETION), client_start.quote(quellor), got))
        commands = [
            ("records (today's route)", [tab, "records"]),
            ("names (GET /servers/names)", [tab, "names"]),
            ("quellor connect --generate-bash-completion", [quellor, "connect", "--generate-bash-completion"]),
            ("bash doing nothing", ["bash", "--norc", "--noprofile", "-c", "true"]),
            ("Tab after quellor connect", ["bash", "--norc", "--noprofile", "-c", script]),
        ]
        figures = client_start.hyperfine(commands, args, sb.service_env())
        print("\n  %-44s %9s %9s %9s" % ("wall time (ms)", "median", "mean", "CPU"))
        for name, _ in commands:
            f = figures[name]
            print("  %-44s %9.2f %9.2f %9.2f" % (name, f["median"] * 1000, f["mean"] * 1000,
                                                (f["user"] + f["system"]) * 1000))
        print("\n  ratio of the medians (the mean follows the machine's other work):")
        client_start.ratio("names (GET /servers/names)", "records (today's route)", 0.6, figures)
        median = figures["Tab after quellor connect"]["median"]
        print("  %-44s %5.2fx the 50 ms target (%s; bash itself takes %.2f ms of it)"
              % ("Tab after quellor connect", median / 0.050, "meets" if median <= 0.050 else "misses",
                 figures["bash doing nothing"]["median"] * 1000))
        if sb.service.poll() is not None:
            raise RuntimeError("quellorservice ended with %d" % sb.service.returncode)
    finally:
        sb.close()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit("interrupted; everything started was stopped")
