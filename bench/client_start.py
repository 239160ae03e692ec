"""The client's start-up and a large answer, side by side (run through
client_start.sh).

Runs the real build/bin/quellorservice inside private mount, network and
UTS namespaces (tests/e2e/sandbox.py: loopback only, /etc behind a temporary
overlay, its own host name) with a logged-in account whose settings hold
2,000 locations, then times in one hyperfine run:

1. `quellor server list` against `curl` fetching GET /settings/servers
   with the same token (the same answer, printed raw);
2. `quellor --version` and `quellor --generate-bash-completion` against
   build/bin/empty_main, a C++ program that does nothing;
3. a Tab after `quellor connect ` through the completion script (bash
   sources it and runs its function, which asks the client, which asks the
   service for every name and host name), beside bash doing nothing.

It prints the median and mean wall time and the CPU time of each, the
ratios of the medians, the Tab's median against its 50 ms target, and how
many shared libraries the client loads. Standard library of /usr/bin/python3 only.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
import load  # noqa: E402  (the settings document of the load bench)
import sandbox  # noqa: E402

HOST, PORT = sandbox.Sandbox.SERVICE_ADDRESS
COMPLETION = os.path.join(os.path.dirname(HERE), "packaging", "quellor.bash-completion")


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--locations", type=int, default=2000,
                   help="locations in the account settings (default %(default)s)")
    p.add_argument("--runs", type=int, default=200,
                   help="timed runs of each command (default %(default)s)")
    p.add_argument("--warmup", type=int, default=20,
                   help="untimed runs of each command first (default %(default)s)")
    args = p.parse_args()
    for value, low, high in ((args.locations, 0, 100000), (args.runs, 2, 100000),
                             (args.warmup, 0, 10000)):
        if not low <= value <= high:
            p.error("%s is out of range %s..%s" % (value, low, high))
    return args


def need(path, what):
    if not os.access(path, os.X_OK):
        sys.exit("%s is missing: %s" % (path, what))


def main():
    args = parse_args()
    load.enter_sandbox(["hyperfine", "curl"])
    quellor = sandbox.binary("quellor")
    empty = sandbox.binary("empty_main")
    need(quellor, "build the project first")
    need(empty, "build the project with its benchmarks (QUELLOR_BENCH=ON)")

    sb = sandbox.Sandbox(hostname="quellor-bench")
    try:
        load.start_service(sb, args.locations)
        url = "http://%s:%d/settings/servers" % (HOST, PORT)
        curl = ["curl", "-sS", "-H", "Authorization: Token " + sb.token(), url]
        listed = sb.run_client(["server", "list"])
        fetched = subprocess.run(curl, capture_output=True, text=True)
        got = len(json.loads(fetched.stdout) or [])
        if listed.returncode != 0 or len(listed.stdout.splitlines()) != got + 1:
            raise RuntimeError("quellor server list does not list the %d locations: %r"
                               % (got, (listed.stdout[:200], listed.stderr)))
        print("GET /settings/servers: %d bytes, %d locations; the client loads %d shared libraries"
              % (len(fetched.stdout.encode()), got, len(libraries(quellor))))
        with open("/proc/loadavg") as f:
            print("%d cores, load average %s (other work on the machine skews the figures)"
                  % (os.cpu_count(), " ".join(f.read().split()[:3])), flush=True)

        # The Tab fails (and hyperfine with it) unless every name came back.
        tab = ('source %s; COMP_WORDS=(%s connect ""); COMP_CWORD=2; _quellor; '
               '((${#COMPREPLY[@]} >= %d))' % (quote(COMPLETION), quote(quellor), got))
        commands = [
            ("curl", curl),
            ("quellor server list", [quellor, "server", "list"]),
            ("empty C++ program", [empty]),
            ("quellor --version", [quellor, "--version"]),
            ("quellor --generate-bash-completion", [quellor, "--generate-bash-completion"]),
            ("bash doing nothing", ["bash", "--norc", "--noprofile", "-c", "true"]),
            ("Tab after quellor connect", ["bash", "--norc", "--noprofile", "-c", tab]),
        ]
        figures = hyperfine(commands, args, sb.service_env())
        print("\n  %-36s %9s %9s %9s" % ("wall time (ms)", "median", "mean", "CPU"))
        for name, _ in commands:
            f = figures[name]
            print("  %-36s %9.2f %9.2f %9.2f" % (name, f["median"] * 1000, f["mean"] * 1000,
                                                (f["user"] + f["system"]) * 1000))
        print("\n  ratios of the medians (the mean follows the machine's other work):")
        ratio("quellor server list", "curl", 0.5, figures)
        ratio("quellor --version", "empty C++ program", 2.0, figures)
        ratio("quellor --generate-bash-completion", "empty C++ program", 2.0, figures)
        tab = figures["Tab after quellor connect"]["median"]
        print("  %-36s %5.2fx the 50 ms target (%s; bash itself takes %.2f ms of it)"
              % ("Tab after quellor connect", tab / 0.050, "meets" if tab <= 0.050 else "misses",
                 figures["bash doing nothing"]["median"] * 1000))
        if sb.service.poll() is not None:
            raise RuntimeError("quellorservice ended with %d" % sb.service.returncode)
    finally:
        sb.close()


def libraries(binary):
    out = subprocess.run(["ldd", binary], capture_output=True, text=True).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def hyperfine(commands, args, env):
    """hyperfine's figures (seconds) for each command, from one run that
    times them one after another."""
    with tempfile.NamedTemporaryFile(suffix=".json") as export:
        argv = ["hyperfine", "-N", "--style", "basic", "--output", "pipe",
                "--warmup", str(args.warmup), "--runs", str(args.runs),
                "--export-json", export.name]
        for name, cmd in commands:
            argv += ["-n", name, " ".join(quote(a) for a in cmd)]
        subprocess.run(argv, check=True, env=dict(env, HOME="/root"), stdout=subprocess.DEVNULL)
        results = json.load(open(export.name))["results"]
    return {r["command"]: r for r in results}


def quote(arg):
    """hyperfine -N splits its command line like a shell; quote each word."""
    return "'" + arg.replace("'", "'\\''") + "'"


def ratio(name, reference, target, figures):
    value = figures[name]["median"] / figures[reference]["median"]
    verdict = "meets" if value <= target else "misses"
    print("  %-36s %5.2fx %s (target <= %.1fx, %s)" % (name, value, reference, target, verdict))


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit("interrupted; everything started was stopped")
