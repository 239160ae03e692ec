"""GET /auth on a new connection per request, this build's service against
a baseline build, side by side (run through connection_cost.sh).

What a connection costs the service beyond its request (accepting it,
asking the kernel who owns the client's socket, closing it) shows when
every request comes on a connection of its own. Both services run at once
inside private mount, network and UTS namespaces (tests/e2e/sandbox.py:
loopback only, /etc behind a temporary overlay, its own host name) with the
same logged-in account, the baseline on 127.0.0.1:3749 and this build on
127.0.0.1:3747. wrk sends "Connection: close" with every request, so it
connects anew each time, first from one connection (the time per request
is the whole round trip: connect, request, answer, close) and then from
16 at once; the rounds alternate which service goes first. Prints each
run's requests per second, time per request at one connection, and the
service's CPU time per request, then the difference this build makes per
request (target: at most 0.2 ms more than the baseline) from the best
rounds, which other work on the machine disturbed least, with the medians
beside them. Standard library of /usr/bin/python3 only.
"""

import argparse
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
import load  # noqa: E402  (the account, wrk's figures)
import sandbox  # noqa: E402

HOST, PORT = sandbox.Sandbox.SERVICE_ADDRESS
BASELINE_PORT = 3749
CLOSE = ("Connection: close",)
TARGET_MS = 0.2


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--baseline", required=True,
                   help="the quellorservice binary to compare with (a build of the code before the change)")
    p.add_argument("--duration", type=int, default=5, help="seconds per wrk run (default %(default)s)")
    p.add_argument("--rounds", type=int, default=4, help="rounds, alternating the order (default %(default)s)")
    args = p.parse_args()
    for value, low, high in ((args.duration, 1, 60), (args.rounds, 1, 20)):
        if not low <= value <= high:
            p.error("%s is out of range %s..%s" % (value, low, high))
    args.baseline = os.path.abspath(args.baseline)
    if not os.access(args.baseline, os.X_OK):
        p.error("not a program: " + args.baseline)
    return args


def start_baseline(sb, binary):
    """The baseline service on BASELINE_PORT, from the same properties file
    with only the port changed, its request log beside this build's."""
    properties = sb.read_properties()
    sb.write_properties(dict(properties, Port=BASELINE_PORT))
    log = os.path.join(sb.root, "baseline.out")
    with open(log, "ab") as out:
        proc = sb.start_helper([binary], cwd="/", env=sb.service_env(), stdin=subprocess.DEVNULL,
                               stdout=out, stderr=out)
    sb.wait_listening((HOST, BASELINE_PORT))
    sb.write_properties(properties)
    return proc, log


def describe(name, f):
    extra = "  non-2xx %d" % f["non2xx"] if f["non2xx"] else ""
    extra += "  socket errors: " + f["errors"] if f["errors"] else ""
    per_request = ("%6.3f ms/req" % (1000.0 / f["rps"])) if f["connections"] == 1 else " " * 13
    return ("    %-9s c=%-3d %8.0f req/s  %s  %6.1f us CPU/req  p50 %6.3f  p99 %6.3f ms%s"
            % (name, f["connections"], f["rps"], per_request, f["cpu_us"], f["p50"], f["p99"], extra))


def main():
    args = parse_args()
    load.enter_sandbox(["wrk"])
    sb = sandbox.Sandbox(hostname="quellor-bench")
    try:
        load.start_service(sb, 20)
        baseline, baseline_log = start_baseline(sb, args.baseline)
        token = sb.token()
        for port in (PORT, BASELINE_PORT):
            auth = sb.request("GET", "/auth", address=(HOST, port))
            if auth.status != 200:
                raise RuntimeError("service on port %d not ready: %r" % (port, auth))
        with open("/proc/loadavg") as f:
            print("%d cores, load average %s (other work on the machine skews the figures)"
                  % (os.cpu_count(), " ".join(f.read().split()[:3])))
        print("baseline %s on port %d; this build %s on port %d"
              % (args.baseline, BASELINE_PORT, sandbox.binary("quellorservice"), PORT))
        print("\nGET /auth, wrk -H \"Connection: close\": a new connection per request, %d s per run"
              % args.duration, flush=True)

        services = {"baseline": (baseline.pid, BASELINE_PORT, baseline_log),
                    "this": (sb.service.pid, PORT, sb.service_out)}
        runs = {(name, c): [] for name in services for c in (1, 16)}
        for round_number in range(args.rounds):
            print("  round %d" % (round_number + 1))
            order = ["baseline", "this"] if round_number % 2 == 0 else ["this", "baseline"]
            for connections in (1, 16):
                for name in order:
                    pid, port, log = services[name]
                    f = load.run_wrk("/auth", token, connections, args.duration, pid, port, CLOSE)
                    runs[(name, connections)].append(f)
                    print(describe(name, f), flush=True)
                    os.truncate(log, 0)  # the request log: only its size matters

        def ms_per_request(name, pick):
            return 1000.0 / pick(f["rps"] for f in runs[(name, 1)])

        def cpu_per_request(name, connections, pick):
            return pick(f["cpu_us"] for f in runs[(name, connections)])

        print()
        for label, pick_rps, pick_cpu in (("best", max, min), ("median", statistics.median, statistics.median)):
            before, after = ms_per_request("baseline", pick_rps), ms_per_request("this", pick_rps)
            print("  %-6s one connection: baseline %.3f ms, this build %.3f ms per request: %+.3f ms "
                  "(target <= +%.1f ms, %s)" % (label, before, after, after - before, TARGET_MS,
                                                "meets" if after - before <= TARGET_MS else "misses"))
            for connections in (1, 16):
                b, a = cpu_per_request("baseline", connections, pick_cpu), cpu_per_request("this", connections, pick_cpu)
                print("  %-6s service CPU per request at c=%-2d: baseline %.1f us, this build %.1f us: %+.1f us"
                      % (label, connections, b, a, a - b))
            for_16 = [max(f["rps"] for f in runs[(name, 16)]) if label == "best" else
                      statistics.median(f["rps"] for f in runs[(name, 16)]) for name in ("baseline", "this")]
            print("  %-6s c=16: baseline %.0f req/s, this build %.0f req/s: %.2fx"
                  % (label, for_16[0], for_16[1], for_16[1] / for_16[0]))
        for name, proc in (("baseline", baseline), ("this build", sb.service)):
            if proc.poll() is not None:
                raise RuntimeError("the %s service ended with %d" % (name, proc.returncode))
    finally:
        sb.close()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit("interrupted; everything started was stopped")
