"""Staying connected: how fast a wanted connection comes back after its
OpenVPN process is killed, against a plain `nmcli connection up` of the same
profile; how long until `quellor status` says it dropped; and how often an
idle connected service wakes (run through recovery.sh).

Builds the sandbox of tests/realnet (real NetworkManager and OpenVPN
servers), starts the real build/bin/quellorservice on its client side and
logs in. For each protocol, it alternates rounds of

    nmcli connection up id Quellor, then a ping through the tunnel
    (timed from the start of `up` to the first answer; then down again)

    quellor connect; kill -9 the client's openvpn, then a ping through the
    tunnel (timed from the kill to the first answer), and the time from
    the kill until `quellor status --json` no longer says connected

timed inside the client namespace by a small script, so that entering the
namespace is not counted. Prints the medians and the ratio. Then, connected
and idle, it counts the service's context switches (all its threads) over
--idle seconds from --settle seconds after the connect: its wake-ups, per
keepalive interval (the target: at most one).

Everything runs inside namespaces the sandbox makes; it is torn down at the
end, also after an error or Ctrl-C. Standard library of /usr/bin/python3 only.
"""

import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "realnet"))
import product as P  # noqa: E402
import sandbox as S  # noqa: E402

# Pings `address` until it answers (at most 60 s); gives the seconds from
# `t0`. Each echo waits 50 ms for its answer (the tunnel's round trip here
# is about 1 ms): a longer wait would round both figures up by as much as
# it, whenever an echo leaves just before the tunnel carries.
PING_UNTIL = r"""
import subprocess, sys, time
def ping(t0, address):
    while time.perf_counter() - t0 < 60:
        if subprocess.run(["ping", "-c", "1", "-W", "0.05", address], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0:
            return time.perf_counter() - t0
        time.sleep(0.01)
    return -1
"""

# Reference: `nmcli connection up`, then pings until the tunnel answers.
UP = PING_UNTIL + r"""
t0 = time.perf_counter()
subprocess.run(["nmcli", "connection", "up", "id", "Quellor"], stdout=subprocess.DEVNULL, check=True)
print("@@timed %.6f" % ping(t0, sys.argv[1]))
"""

# Recovery: kills the client's openvpn, then asks quellor status until it
# no longer says connected, then pings until the tunnel answers again.
KILL = PING_UNTIL + r"""
import json, os, signal
quellor, address = sys.argv[1], sys.argv[2]
pids = [int(p) for p in sys.argv[3:]]
t0 = time.perf_counter()
for pid in pids:
    os.kill(pid, signal.SIGKILL)
told = -1
while time.perf_counter() - t0 < 30:
    out = subprocess.run([quellor, "status", "--json"], stdout=subprocess.PIPE).stdout
    if json.loads(out)["state"] != "connected":
        told = time.perf_counter() - t0
        break
back = ping(t0, address)
print("@@timed %.6f %.6f" % (back, told))
"""

# The service's stall watch reads the tunnel's counters once a second (and
# probes an idle tunnel once per 25 s).
KEEPALIVE = 1

# The server's side drops what the tunnel carries, for an outage.
SILENCE = ("table inet silence {\n"
           "  chain input {\n    type filter hook input priority -10;\n    udp dport 1194 drop\n  }\n"
           "  chain forward {\n    type filter hook forward priority -10;\n    udp dport 1194 drop\n  }\n}\n")

CASES = {"openvpn160": ("Amsterdam", S.UDP_TUNNEL_SERVER), "openvpn256": ("Frankfurt", S.TCP_TUNNEL_SERVER)}


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--rounds", type=int, default=5, help="rounds per protocol (default %(default)s)")
    p.add_argument("--protocols", default="openvpn160,openvpn256",
                   help="comma-separated, of %s (default %%(default)s)" % ", ".join(CASES))
    p.add_argument("--idle", type=int, default=60, help="seconds of idle connection counted (default %(default)s)")
    p.add_argument("--outages", default="60",
                   help="comma-separated seconds of a silent server under traffic (default %(default)s; 0: none)")
    p.add_argument("--silences", type=int, default=5,
                   help="rounds of a silent server timed to the state change (default %(default)s; 0: none)")
    p.add_argument("--against", default="",
                   help="a build folder of another version, timed in the same rounds side by side")
    p.add_argument("--settle", type=int, default=65,
                   help="seconds between the connect and the count (default %(default)s)")
    args = p.parse_args()
    args.protocols = [x for x in args.protocols.split(",") if x]
    args.outages = [int(x) for x in args.outages.split(",") if x and int(x) > 0]
    for proto in args.protocols:
        if proto not in CASES:
            p.error("unknown protocol %s" % proto)
    if not 0 <= args.rounds <= 100:
        p.error("--rounds must be 0..100")
    if not 0 <= args.silences <= 100:
        p.error("--silences must be 0..100")
    if args.against and not os.access(os.path.join(args.against, "bin", "quellorservice"), os.X_OK):
        p.error("--against: no bin/quellorservice in %s" % args.against)
    if not 0 <= args.idle <= 3600:
        p.error("--idle must be 0..3600")
    if not 0 <= args.settle <= 600:
        p.error("--settle must be 0..600")
    return args


def run_timed(sb, script, argv):
    res = sb.client(["/usr/bin/python3", "-c", script] + argv, check=False, timeout=180)
    m = re.search(r"@@timed ([-0-9. ]+)\n$", res.stdout)
    if not m or res.returncode != 0:
        raise RuntimeError("no timing (exit %d)\n%s%s" % (res.returncode, res.stdout, res.stderr))
    return [float(x) for x in m.group(1).split()]


def settle(sb):
    deadline = time.time() + 10
    while time.time() < deadline:
        if not [n for _, n in sb.processes(side="client") if n == "openvpn"]:
            return
        time.sleep(0.05)


def openvpn_pids(sb):
    return [str(pid) for pid, name in sb.processes(side="client") if name == "openvpn"]


def switches(pid):
    """{thread id: its context switches so far} of every thread of `pid`."""
    found = {}
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                found[task] = sum(int(line.split()[1]) for line in f
                                  if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
        except OSError:
            pass  # ended meanwhile
    return found


def woke(before, after):
    """The switches between two readings: of the threads seen in both, and
    all of those that started since (a thread that ended counts as one)."""
    return (sum(n - before.get(tid, 0) for tid, n in after.items())
            + sum(1 for tid in before if tid not in after))


class StateStream:
    """`quellor status --watch --json` in the client namespace, each state
    it prints stamped with the bench's clock as it arrives: no status
    request's own time is counted."""

    def __init__(self, sb):
        self.proc = subprocess.Popen(sb.client_argv([os.path.join(P.BUILD_DIR, "bin", "quellor"), "status",
                                                     "--watch", "--json"]),
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.states = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                state = json.loads(line).get("state")
            except ValueError:
                continue
            with self.lock:
                self.states.append((time.monotonic(), state))

    def first_other_than(self, state, since, limit):
        """Seconds from `since` to the first state other than `state` seen
        after it; -1 when none came within `limit` seconds."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            with self.lock:
                for at, seen in self.states:
                    if at >= since and seen != state:
                        return at - since
            time.sleep(0.02)
        return -1

    def close(self):
        self.proc.terminate()
        self.proc.wait()


def silence(sb, on):
    if on:
        path = sb.path("server", "silence.nft")
        sb.write(path, SILENCE)
        sb.server(["nft", "-f", path])
    else:
        sb.server(["nft", "delete", "table", "inet", "silence"], check=False)


def silent_told(sb, address):
    """One round: connected over openvpn160 under a ping every 200 ms, the
    server silenced; the seconds until the watch stream leaves connected,
    and the probe's round trip the status showed before."""
    server, _ = CASES["openvpn160"]
    res = sb.quellor("connect", server, "openvpn160")
    if res.returncode != 0:
        raise RuntimeError("connect failed:\n" + res.stdout)
    stream = StateStream(sb)
    pinger = subprocess.Popen(sb.client_argv(["ping", "-i", "0.2", "-W", "1", address]),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(3)
        trip = json.loads(sb.quellor("status", "--json").stdout).get("health", {}).get("roundTrip", -1)
        silence(sb, True)
        told = stream.first_other_than("connected", time.monotonic(), 30)
    finally:
        pinger.send_signal(signal.SIGINT)
        pinger.wait()
        silence(sb, False)
        stream.close()
    sb.quellor("disconnect")
    settle(sb)
    return told, trip


def silent_side_by_side(sb, rounds, against):
    """Rounds of silent_told, alternating between this build and the one
    in `against` (when given), the service restarted for each."""
    _, address = CASES["openvpn160"]
    builds = [("this build", P.BUILD_DIR)] + ([("reference", against)] if against else [])
    figures = {name: [] for name, _ in builds}
    trips = []
    own = P.BUILD_DIR
    try:
        for _ in range(rounds):
            for name, where in builds:
                P.BUILD_DIR = where
                sb.stop_service()
                sb.start_service()
                res = sb.quellor("login", S.VPN_USER, S.VPN_PASSWORD)
                if "Login result: Authorized" not in res.stdout:
                    raise RuntimeError("login failed:\n" + res.stdout + res.stderr)
                told, trip = silent_told(sb, address)
                if told < 0:
                    raise RuntimeError("%s: the silent server was never told" % name)
                figures[name].append(told)
                if name == "this build":
                    trips.append(trip)
    finally:
        P.BUILD_DIR = own
        sb.stop_service()
        sb.start_service()
        sb.quellor("login", S.VPN_USER, S.VPN_PASSWORD)
    print("silent server under traffic (ping every 200 ms) to the state leaving connected, "
          "median of %d rounds (seconds):" % rounds)
    for name, _ in builds:
        print("  %-10s %.2f (worst %.2f; all %s); goal 5 s, ratio %.2f"
              % (name, statistics.median(figures[name]), max(figures[name]),
                 " ".join("%.2f" % x for x in figures[name]), statistics.median(figures[name]) / 5))
    if against:
        print("  this build against the reference: ratio %.2f"
              % (statistics.median(figures["this build"]) / statistics.median(figures["reference"])))
    print("  the probe's round trip while connected (ms, status --json health.roundTrip): %s" % trips)


def silent_server(sb, outage):
    """The UDP server silenced on its side under a ping every 200 ms: the
    seconds until the status says so, and from its return until a ping
    crosses the tunnel again."""
    server, address = CASES["openvpn160"]
    res = sb.quellor("connect", server, "openvpn160")
    if res.returncode != 0:
        raise RuntimeError("connect failed:\n" + res.stdout)
    path = sb.path("server", "silence.nft")
    sb.write(path, SILENCE)
    pinger = subprocess.Popen(sb.client_argv(["ping", "-i", "0.2", "-W", "1", address]),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1)
        sb.server(["nft", "-f", path])
        t0 = time.monotonic()
        told = -1
        while time.monotonic() - t0 < 120:
            if json.loads(sb.quellor("status", "--json").stdout)["state"] != "connected":
                told = time.monotonic() - t0
                break
            time.sleep(0.1)
        time.sleep(max(0, outage - (time.monotonic() - t0)))
    finally:
        pinger.send_signal(signal.SIGINT)
        pinger.wait()
        sb.server(["nft", "delete", "table", "inet", "silence"], check=False)
    back = run_timed(sb, PING_UNTIL + "\nprint('@@timed %.6f' % ping(time.perf_counter(), sys.argv[1]))\n",
                     [address])[0]
    print("silent server for %d s under traffic: status said so after %.1f s (goal 5 s, ratio %.2f); "
          "traffic again %.1f s after its return (goal 5 s, ratio %.2f)" % (outage, told, told / 5, back, back / 5))
    sb.quellor("disconnect")
    settle(sb)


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
        if args.rounds:
            print("recovery after the client's openvpn is killed vs nmcli up of the same profile, "
                  "to the first ping through the tunnel; median of %d rounds (seconds)" % args.rounds)
        for proto in args.protocols if args.rounds else []:
            server, address = CASES[proto]
            up, back, told = [], [], []
            for _ in range(args.rounds):
                res = sb.quellor("connect", server, proto)
                if res.returncode != 0:
                    raise RuntimeError("connect failed:\n" + res.stdout)
                b, t = run_timed(sb, KILL, [quellor, address] + openvpn_pids(sb))
                back.append(b)
                told.append(t)
                sb.quellor("disconnect")
                settle(sb)
                up.append(run_timed(sb, UP, [address])[0])
                sb.client(["nmcli", "connection", "down", "id", "Quellor"], check=False)
                settle(sb)
            if min(back) < 0 or min(up) < 0 or min(told) < 0:
                raise RuntimeError("a round never came back: up %s back %s told %s" % (up, back, told))
            print("%s (%s):" % (proto, server))
            print("  back after the kill  %.3f   nmcli up  %.3f   ratio %.2f"
                  % (statistics.median(back), statistics.median(up),
                     statistics.median(back) / statistics.median(up)))
            print("  status told the drop after %.3f (worst %.3f)" % (statistics.median(told), max(told)))
        if args.silences:
            silent_side_by_side(sb, args.silences, args.against)
        for outage in args.outages:
            silent_server(sb, outage)
        if args.idle:
            server, _ = CASES[args.protocols[0]]
            res = sb.quellor("connect", server, args.protocols[0])
            if res.returncode != 0:
                raise RuntimeError("connect failed:\n" + res.stdout)
            first = json.loads(sb.quellor("status", "--json").stdout)
            # The requests' own aftermath is not idleness: their threads
            # end after 10 s without work, and the HTTP loops wake once
            # when the connection's read limit (60 s) would have come.
            time.sleep(args.settle)
            pid = next(pid for pid, name in sb.processes(side="client") if name == "quellorservice")
            before = switches(pid)
            time.sleep(args.idle)
            count = woke(before, switches(pid))
            # Idle means connected throughout, with no attempt between.
            last = json.loads(sb.quellor("status", "--json").stdout)
            # How long ago the server was heard moves on by itself.
            last.pop("health", None)
            first.pop("health", None)
            if first["state"] != "connected" or last != first:
                raise RuntimeError("not idle: %s, then %s" % (first, last))
            per = count * KEEPALIVE / args.idle
            print("idle and connected for %d s (from %d s after the connect): the service woke %d times, "
                  "%.2f per %d s keepalive; ratio to the target of 1: %.2f"
                  % (args.idle, args.settle, count, per, KEEPALIVE, per))
            sb.quellor("disconnect")


if __name__ == "__main__":
    main()
