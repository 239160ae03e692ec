"""Time to connected: `quellor connect` and `quellor disconnect` against
`nmcli connection up` and `nmcli connection down` of the same profile, in the
real-network sandbox (run through connect.sh).

Builds the sandbox of tests/realnet (two network namespaces, real
NetworkManager and OpenVPN servers, the account API), starts the real
build/bin/quellorservice on its client side and logs in. Then, for each
protocol, it alternates rounds of

    quellor connect SERVER PROTOCOL ; quellor disconnect
    nmcli connection up id Quellor   ; nmcli connection down id Quellor

(the second pair on the profile the first wrote), timed inside the client
namespace by a small timer process, so that entering the namespace is not
counted. Prints the median of each command, the ratios, and where the
service spent its part (the latencies of its request log).

Everything runs inside namespaces the sandbox makes; it is torn down at the
end, also after an error or Ctrl-C. Standard library of /usr/bin/python3 only.
"""

import argparse
import os
import re
import signal
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "realnet"))
import product as P  # noqa: E402
import sandbox as S  # noqa: E402

# Runs the command given after it and prints its wall time in seconds
# after a marker line, then its exit status.
TIMER = r"""
import subprocess, sys, time
t = time.perf_counter()
r = subprocess.run(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
d = time.perf_counter() - t
sys.stdout.write(r.stdout.decode(errors="replace"))
sys.stdout.write("\n@@timed %.6f %d\n" % (d, r.returncode))
"""

CASES = {"openvpn160": "Amsterdam", "openvpn256": "Frankfurt"}


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--rounds", type=int, default=7, help="rounds per protocol (default %(default)s)")
    p.add_argument("--protocols", default="openvpn160,openvpn256",
                   help="comma-separated, of %s (default %%(default)s)" % ", ".join(CASES))
    args = p.parse_args()
    args.protocols = [x for x in args.protocols.split(",") if x]
    for proto in args.protocols:
        if proto not in CASES:
            p.error("unknown protocol %s" % proto)
    if not 1 <= args.rounds <= 100:
        p.error("--rounds must be 1..100")
    return args


def timed(sb, argv, expect):
    """Runs argv on the client side; returns its wall time in seconds."""
    res = sb.client(["/usr/bin/python3", "-c", TIMER] + argv, check=False, timeout=120)
    m = re.search(r"\n@@timed ([0-9.]+) (-?\d+)\n$", res.stdout)
    if not m:
        raise RuntimeError("%s: no timing\n%s%s" % (" ".join(argv), res.stdout, res.stderr))
    out = res.stdout[:m.start()]
    if int(m.group(2)) != 0 or expect not in out:
        raise RuntimeError("%s: exit %s\n%s" % (" ".join(argv), m.group(2), out))
    return float(m.group(1))


def settle(sb):
    """Waits until the client's openvpn of the last connection is gone (it
    lingers a moment after NetworkManager reports the connection down)."""
    deadline = time.time() + 10
    while time.time() < deadline:
        if not [n for _, n in sb.processes(side="client") if n == "openvpn"]:
            return
        time.sleep(0.05)


REQUEST = re.compile(r"^\S+ \| (\d+) \| ([0-9.]+)ms \| \S+ \| (\w+) (\S+)")


def service_latencies(log):
    """{"PUT /servers": [ms, ...], ...} from the service's request log (each
    request is logged twice; the path's parameters are folded)."""
    found = {}
    for line in log.splitlines():
        m = REQUEST.match(line)
        if not m:
            continue
        path = "/" + m.group(4).split("/")[1]
        found.setdefault(m.group(3) + " " + path, []).append(float(m.group(2)))
    return {k: v[::2] for k, v in found.items()}


def main():
    args = parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    missing = P.missing_binaries()
    if missing:
        sys.exit("build first: %s missing in %s/bin" % (missing, P.BUILD_DIR))
    quellor = os.path.join(P.BUILD_DIR, "bin", "quellor")
    with P.ProductSandbox(keep_logs_on_failure=False) as sb:
        sb.start_service()
        res = sb.quellor("login", S.VPN_USER, S.VPN_PASSWORD)
        if "Login result: Authorized" not in res.stdout:
            raise RuntimeError("login failed:\n" + res.stdout + res.stderr)
        print("quellor connect/disconnect vs nmcli up/down of the same profile, "
              "median of %d rounds (seconds)" % args.rounds)
        for proto in args.protocols:
            server = CASES[proto]
            times = {"connect": [], "up": [], "disconnect": [], "down": []}
            log_from = len(sb.log("quellorservice"))
            for i in range(args.rounds):
                # Alternate which goes first, so that neither always meets a
                # NetworkManager that has just torn down the other's tunnel.
                order = ("quellor", "nmcli") if i % 2 == 0 else ("nmcli", "quellor")
                for who in order:
                    if who == "quellor":
                        times["connect"].append(timed(sb, [quellor, "connect", server, proto],
                                                      "Success! Quellor Connected"))
                        times["disconnect"].append(timed(sb, [quellor, "disconnect"],
                                                         "Success! Quellor Disconnected"))
                    else:
                        times["up"].append(timed(sb, ["nmcli", "connection", "up", "id", "Quellor"],
                                                 "successfully activated"))
                        times["down"].append(timed(sb, ["nmcli", "connection", "down", "id", "Quellor"],
                                                   "successfully deactivated"))
                    settle(sb)
            med = {k: statistics.median(v) for k, v in times.items()}
            print("%s (%s):" % (proto, server))
            print("  quellor connect     %.3f   nmcli up    %.3f   ratio %.2f"
                  % (med["connect"], med["up"], med["connect"] / med["up"]))
            print("  quellor disconnect  %.3f   nmcli down  %.3f   ratio %.2f"
                  % (med["disconnect"], med["down"], med["disconnect"] / med["down"]))
            spent = service_latencies(sb.log("quellorservice")[log_from:])
            print("  service, median ms: " + ", ".join(
                "%s %.1f" % (k, statistics.median(v)) for k, v in sorted(spent.items())))


if __name__ == "__main__":
    main()
