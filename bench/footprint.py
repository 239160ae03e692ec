"""The service's memory and threads after many mixed requests (run through
footprint.sh).

Starts the real build/bin/quellorservice inside private mount, network and
UTS namespaces (tests/e2e/sandbox.py: loopback only, /etc behind a temporary
overlay, stub nmcli, ip, killall and nft, a test account API on 127.0.0.1),
logged in with an account of --locations locations. Then --clients clients
at once send requests to every route of the local API in a fixed mix
(logins, refreshes, the settings and lists, selections, connects and
disconnects, the kill switch, logouts), and the service's resident memory
(all of it, the private part and of that the dirty part) and thread count
are read right after the first --first requests and again once their
handler threads have ended; then after --total requests, and again after
--idle seconds without requests; then connected (a server set and
PUT /connect) and idle for --idle seconds more; last, started anew,
connected and idle as long (the idle connected service). Growth compares the two readings taken
without requests running (busy readings differ by the stacks of however
many handler threads happen to run). "Private" counts library pages no
other process maps at that moment, so it moves with the machine's other
work; "dirty" is the memory the service alone owns. Prints each figure with
its ratio to the target (12 MiB resident, 4 MiB private, no growth, 4
threads when idle; 7 MiB resident and 4 threads when idle and connected).

Everything runs inside the namespaces on loopback; the service, the account
API and the overlays are removed at the end. Standard library of
/usr/bin/python3 only.
"""

import argparse
import json
import os
import random
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
import load  # noqa: E402
import sandbox  # noqa: E402

USER, PASSWORD = "bench@example.org", "bench-password"
TARGET_RSS_KIB = 12 * 1024
TARGET_PRIVATE_KIB = 4 * 1024
TARGET_IDLE_THREADS = 4
TARGET_CONNECTED_RSS_KIB = 7 * 1024


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--locations", type=int, default=2000,
                   help="locations in the account settings (default %(default)s)")
    p.add_argument("--first", type=int, default=1000, help="requests before the first reading (default %(default)s)")
    p.add_argument("--total", type=int, default=10000,
                   help="requests before the second reading (default %(default)s)")
    p.add_argument("--clients", type=int, default=4, help="clients sending at once (default %(default)s)")
    p.add_argument("--idle", type=float, default=15.0,
                   help="seconds without requests before the idle reading, and at most that long for threads to end after --first (default %(default)s)")
    p.add_argument("--mappings", type=int, default=0,
                   help="also list the N mappings with the most resident memory at the end")
    args = p.parse_args()
    for value, low, high in ((args.locations, 2, 100000), (args.first, 1, 10 ** 6), (args.total, 1, 10 ** 7),
                             (args.clients, 1, 64), (args.idle, 0, 600)):
        if not low <= value <= high:
            p.error("%s is out of range %s..%s" % (value, low, high))
    if args.total < args.first:
        p.error("--total must not be below --first")
    return args


def usage(pid):
    """(resident KiB, private KiB, threads, private dirty KiB) of the process."""
    fields = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":"):
                fields[parts[0][:-1]] = int(parts[1])
    with open("/proc/%d/status" % pid) as f:
        threads = int(next(line.split()[1] for line in f if line.startswith("Threads:")))
    return fields["Rss"], fields["Private_Clean"] + fields["Private_Dirty"], threads, fields["Private_Dirty"]


def mappings(pid, count):
    """The `count` mappings with the most resident memory: (Rss KiB, private
    KiB, name), largest first; anonymous ones of the same name summed."""
    found = {}
    name, rss, private = None, 0, 0
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            parts = line.split()
            if not parts[0].endswith(":") or "-" in parts[0]:
                if name is not None:
                    r, p = found.get(name, (0, 0))
                    found[name] = (r + rss, p + private)
                name = parts[5] if len(parts) > 5 else "[anonymous]"
                rss = private = 0
            elif parts[0] == "Rss:":
                rss = int(parts[1])
            elif parts[0] in ("Private_Clean:", "Private_Dirty:"):
                private += int(parts[1])
    if name is not None:
        r, p = found.get(name, (0, 0))
        found[name] = (r + rss, p + private)
    return sorted(((r, p, n) for n, (r, p) in found.items()), reverse=True)[:count]


def mix(names):
    """(weight, method, path, body) of every route."""
    a, b = (n.replace(" ", "%20").replace("<", "%3C").replace(">", "%3E") for n in names)
    login = json.dumps({"username": USER, "password": PASSWORD})
    return [
        (8, "GET", "/auth", None), (6, "POST", "/auth", login), (4, "GET", "/settings", None),
        (1, "GET", "/settings/refresh", None), (4, "GET", "/servers", None), (4, "GET", "/settings/servers", None),
        (4, "GET", "/servers/" + a, None), (4, "GET", "/settings/server", None),
        (4, "GET", "/settings/protocol", None), (4, "GET", "/settings/protocols", None),
        (4, "GET", "/settings/preferredprotocol", None), (2, "GET", "/settings/killswitch", None),
        (2, "PUT", "/servers/" + b, None), (2, "PUT", "/servers/%s/openvpn256" % a, None),
        (2, "PUT", "/connect", None), (2, "DELETE", "/connect", None), (2, "GET", "/connect", None),
        (1, "PUT", "/settings/killswitch/on", None), (1, "PUT", "/settings/killswitch/off", None),
        (1, "DELETE", "/auth", None),
    ]


class Clients:
    """Sends the mix from several clients at once until a number of requests
    has been sent in all; counts the answers by status."""

    def __init__(self, sb, routes, clients):
        self.sb, self.clients = sb, clients
        self.routes = [r[1:] for r in routes for _ in range(r[0])]
        self.lock = threading.Lock()
        self.sent = 0
        self.statuses = {}

    def run_until(self, total):
        def client(seed):
            rng = random.Random(seed)
            while True:
                with self.lock:
                    if self.sent >= total:
                        return
                    self.sent += 1
                method, path, body = rng.choice(self.routes)
                try:
                    status = self.sb.request(method, path, body=body).status
                except OSError as e:
                    status = "error: %s" % e
                with self.lock:
                    self.statuses[status] = self.statuses.get(status, 0) + 1

        threads = [threading.Thread(target=client, args=(total * 100 + i,)) for i in range(self.clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    def describe(self):
        return ", ".join("%s x%d" % (k, v) for k, v in sorted(self.statuses.items(), key=str))


def log_in(sb):
    """Leaves the service logged in, so that readings compared for growth
    hold the same state (logged out, it keeps no settings of 2,000
    locations)."""
    status = sb.request("POST", "/auth", body=json.dumps({"username": USER, "password": PASSWORD})).status
    if status != 200:
        raise RuntimeError("login before a reading answered %s" % status)


def connect(sb, name):
    """Leaves the service connected to `name` (the stub tools answer every
    step of a connect)."""
    path = "/servers/" + name.replace(" ", "%20").replace("<", "%3C").replace(">", "%3E")
    for method, route in (("PUT", path + "/openvpn256"), ("PUT", "/connect")):
        status = sb.request(method, route).status
        if status != 200:
            raise RuntimeError("%s %s before the connected reading answered %s" % (method, route, status))


def settle(pid, seconds):
    """usage() once the handler threads of the last requests have ended (at
    most `seconds` later): readings taken while they run hold their stacks,
    so two busy readings differ by how many happen to be running."""
    end = time.monotonic() + seconds
    while True:
        figures = usage(pid)
        if figures[2] <= TARGET_IDLE_THREADS or time.monotonic() >= end:
            return figures
        time.sleep(0.5)


def describe(label, figures):
    rss, private, threads, dirty = figures
    return ("  %-26s resident %5.1f MiB (%.2fx 12 MiB), private %5.1f MiB (%.2fx 4 MiB; dirty %4.1f), %d threads"
            % (label, rss / 1024, rss / TARGET_RSS_KIB, private / 1024, private / TARGET_PRIVATE_KIB, dirty / 1024,
               threads))


def main():
    args = parse_args()
    load.enter_sandbox([])

    sb = sandbox.Sandbox(hostname="quellor-bench")
    try:
        settings = load.settings_document(args.locations)
        names = [loc["Name"] for loc in settings["Vpn"]["Locations"][:2]]
        sb.write_properties({"UseSSL": False, "IP": load.HOST, "Port": load.PORT, "Username": USER,
                             "Password": PASSWORD, "ServerHostname": "", "Protocol": "",
                             "UserSettings": settings})
        sb.install_templates()
        sb.stub_host_tools("default via 10.0.0.1 dev eth0")
        sb.stub("nft")
        api = sb.start_account_api()
        api.answer(USER, status=200, body=json.dumps(settings))
        sb.start_service()
        pid = sb.service.pid
        with open("/proc/loadavg") as f:
            print("quellorservice pid %d, %d locations, %d clients; %d cores, load average %s"
                  % (pid, args.locations, args.clients, os.cpu_count(), " ".join(f.read().split()[:3])),
                  flush=True)
        print(describe("started", usage(pid)), flush=True)
        clients = Clients(sb, mix(names), args.clients)
        clients.run_until(args.first)
        print(describe("after %d requests" % args.first, usage(pid)), flush=True)
        log_in(sb)
        first = settle(pid, args.idle)
        print(describe("  at rest", first), flush=True)
        clients.run_until(args.total)
        print(describe("after %d requests" % args.total, usage(pid)), flush=True)
        log_in(sb)
        os.truncate(sb.service_out, 0)
        time.sleep(args.idle)
        last = usage(pid)
        print(describe("  idle %.0f s" % args.idle, last), flush=True)
        print("  answers: " + clients.describe())
        print("  growth from %d to %d requests, without requests running: resident %+.1f MiB, private %+.1f MiB, dirty %+.1f MiB"
              % (args.first, args.total, (last[0] - first[0]) / 1024, (last[1] - first[1]) / 1024,
                 (last[3] - first[3]) / 1024))
        print("threads when idle: %d (%.2fx the target of %d)"
              % (last[2], last[2] / TARGET_IDLE_THREADS, TARGET_IDLE_THREADS))
        connect(sb, names[0])
        time.sleep(args.idle)
        print(describe("connected, idle %.0f s" % args.idle, usage(pid)), flush=True)
        # The idle connected service as it runs most of its life: started,
        # connected, then left alone, without the pages the mix touched.
        sb.stop_service()
        sb.start_service()
        pid = sb.service.pid
        connect(sb, names[0])
        time.sleep(args.idle)
        connected = usage(pid)
        print(describe("restarted, connected, idle", connected), flush=True)
        print("idle and connected: %d threads (%.2fx the target of %d), resident %.1f MiB (%.2fx the target of 7 MiB)"
              % (connected[2], connected[2] / TARGET_IDLE_THREADS, TARGET_IDLE_THREADS, connected[0] / 1024,
                 connected[0] / TARGET_CONNECTED_RSS_KIB))
        for rss, private, name in mappings(pid, args.mappings):
            print("    %7d KiB resident, %7d KiB private  %s" % (rss, private, name))
        if sb.service.poll() is not None:
            raise RuntimeError("quellorservice ended with %d" % sb.service.returncode)
    finally:
        sb.close()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit("interrupted; everything started was stopped")
