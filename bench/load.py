"""quellorservice under load, measured from outside (run through load.sh).

Runs the real build/bin/quellorservice inside private mount, network and UTS
namespaces (tests/e2e/sandbox.py: loopback only, /etc behind a temporary
overlay, its own host name) with a logged-in account whose settings hold
1,000 locations, then prints:

1. wrk throughput and latency percentiles of GET /auth and of GET /settings
   at a few connection counts;
2. the latency of a well-behaved client (fresh connection, one request) on
   both routes, first on a quiet server, then while idle connections and
   slow connections (one header byte every few seconds) are held open,
   with wrk's figures for 16 connections under the same hold;
3. when the server closed the held connections.

Every phase is bounded in count and time; the service, wrk and all sockets
are stopped and the overlays removed at the end, also after an error or
Ctrl-C. Standard library of /usr/bin/python3 only.
"""

import argparse
import json
import os
import re
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
import sandbox  # noqa: E402

HOST, PORT = sandbox.Sandbox.SERVICE_ADDRESS
ROUTES = ("/auth", "/settings")


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--connections", default="1,16,64,256",
                   help="wrk connection counts, comma-separated (default %(default)s)")
    p.add_argument("--duration", type=int, default=5,
                   help="seconds per wrk run (default %(default)s)")
    p.add_argument("--locations", type=int, default=1000,
                   help="locations in the account settings (default %(default)s)")
    p.add_argument("--idle", type=int, default=200, help="idle connections held (default %(default)s)")
    p.add_argument("--slow", type=int, default=50, help="slow connections held (default %(default)s)")
    p.add_argument("--slow-interval", type=float, default=3.0,
                   help="seconds between the bytes of a slow connection (default %(default)s)")
    p.add_argument("--probes", type=int, default=40,
                   help="well-behaved requests per route and phase (default %(default)s)")
    p.add_argument("--crowd", default="16,64",
                   help="connections fetching GET /settings while GET /auth is probed, "
                        "comma-separated (default %(default)s)")
    p.add_argument("--close-wait", type=float, default=75.0,
                   help="seconds after opening to wait for the server to close held "
                        "connections; 0 skips the check (default %(default)s)")
    args = p.parse_args()
    args.connections = [int(c) for c in args.connections.split(",") if c.strip()]
    args.crowd = [int(c) for c in args.crowd.split(",") if c.strip()]
    bounds = [(args.duration, 1, 60), (args.locations, 0, 100000), (args.idle, 0, 2000),
              (args.slow, 0, 2000), (args.probes, 1, 1000), (args.close_wait, 0, 600)]
    bounds += [(c, 1, 2000) for c in args.connections + args.crowd]
    for value, low, high in bounds:
        if not low <= value <= high:
            p.error("%s is out of range %s..%s" % (value, low, high))
    return args


# The account ---------------------------------------------------------------

def settings_document(count):
    """Account settings with `count` locations of realistic size; a few names
    and regions carry characters the writer must escape."""
    countries = [("NL", "Europe", "Amsterdam", 52.37, 4.90), ("US", "North America", "New York", 40.71, -74.0),
                 ("JP", "Asia Pacific", "Tokyo", 35.68, 139.69), ("BR", "S\u00fcdamerika", "S\u00e3o Paulo", -23.55, -46.63),
                 ("ZA", "Africa & Middle East", "Johannesburg", -26.2, 28.04)]
    locations = []
    for i in range(count):
        cc, region, city, lat, lon = countries[i % len(countries)]
        locations.append({
            "CountryCode": cc,
            "Hostname": "%s-%04d.quellor.example" % (cc.lower(), i),
            "IP": "10.%d.%d.%d" % (i // 65536 % 256, i // 256 % 256, i % 256),
            "Latitude": round(lat + (i % 97) * 0.013, 4),
            "Longitude": round(lon - (i % 89) * 0.017, 4),
            "Name": "%s <%d>" % (city, i),
            "Protocols": ["pptp", "openvpn-160", "openvpn-256"],
            "Rank": i % 100,
            "Region": region,
        })
    return {
        "Confirmed": True,
        "Faq": "https://support.quellor.example/vpn/faq",
        "Realm": 1,
        "Registry": {"ControlPanel": "https://panel.quellor.example/?lang=en&src=linux",
                     "SupportEmail": "support@quellor.example"},
        "UserEmail": "bench@example.org",
        "UserId": "5f0c2a8e-bench",
        "Vpn": {"AccountLevel": "premium", "Locations": locations,
                "OptVpnFW": {"Available": True, "Enabled": False},
                "Protocols": ["pptp", "openvpn-160", "openvpn-256"]},
    }


# Measuring -------------------------------------------------------------------

def percentile(sorted_values, p):
    """Nearest-rank percentile of an ascending list."""
    if not sorted_values:
        return float("nan")
    rank = max(1, -(-len(sorted_values) * p // 100))
    return sorted_values[int(rank) - 1]


def probe(path, token, timeout=10.0):
    """One well-behaved request on a fresh connection: (status, bytes,
    milliseconds from connect to the last byte of the answer)."""
    request = ("GET %s HTTP/1.1\r\nHost: %s:%d\r\nAuthorization: Token %s\r\n"
               "Connection: close\r\n\r\n" % (path, HOST, PORT, token)).encode()
    start = time.perf_counter()
    with socket.create_connection((HOST, PORT), timeout=timeout) as s:
        s.sendall(request)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    elapsed = (time.perf_counter() - start) * 1000.0
    data = b"".join(chunks)
    status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/1.") else 0
    return status, len(data), elapsed


def probe_series(path, token, count, pause=0.02):
    times, statuses = [], {}
    for _ in range(count):
        try:
            status, _, ms = probe(path, token)
        except OSError as e:
            status, ms = "error: %s" % e, None
        statuses[status] = statuses.get(status, 0) + 1
        if ms is not None:
            times.append(ms)
        time.sleep(pause)
    times.sort()
    return times, statuses


def describe_probes(label, times, statuses):
    codes = ", ".join("%s x%d" % (k, v) for k, v in sorted(statuses.items(), key=str))
    if not times:
        return "  %-28s no answer (%s)" % (label, codes)
    return ("  %-28s n=%-3d min %6.2f  p50 %6.2f  p90 %6.2f  p99 %6.2f  max %6.2f ms  [%s]"
            % (label, len(times), times[0], percentile(times, 50), percentile(times, 90),
               percentile(times, 99), times[-1], codes))


UNITS_MS = {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}


def to_ms(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text)
    return float(m.group(1)) * UNITS_MS[m.group(2)] if m else float("nan")


def service_cpu_seconds(pid):
    """User and system CPU time the service has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_wrk(path, token, connections, duration, pid, port=PORT, headers=()):
    """wrk against `path`; returns a dict of its figures, with the server's
    CPU time per request (less at the mercy of other load on the machine
    than requests per second). `pid` may be a list: a server of several
    processes. `headers`: more request headers ("Connection: close")."""
    pids = pid if isinstance(pid, list) else [pid]
    threads = min(2, connections)
    argv = ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % duration, "--latency",
            "--timeout", "5s", "-H", "Authorization: Token " + token]
    for header in headers:
        argv += ["-H", header]
    argv.append("http://%s:%d%s" % (HOST, port, path))
    cpu = sum(service_cpu_seconds(p) for p in pids)
    out = subprocess.run(argv, capture_output=True, text=True, timeout=duration + 30).stdout
    cpu = sum(service_cpu_seconds(p) for p in pids) - cpu
    figures = {"connections": connections, "rps": float("nan"), "non2xx": 0, "errors": "",
               "cpu_us": float("nan")}
    m = re.search(r"(\d+) requests in", out)
    if m and int(m.group(1)):
        figures["cpu_us"] = cpu * 1e6 / int(m.group(1))
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if m:
        figures["rps"] = float(m.group(1))
    for pct in ("50", "75", "90", "99"):
        m = re.search(r"^\s+%s%%\s+(\S+)" % pct, out, re.M)
        figures["p" + pct] = to_ms(m.group(1)) if m else float("nan")
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if m:
        figures["non2xx"] = int(m.group(1))
    m = re.search(r"Socket errors: (.*)", out)
    if m:
        figures["errors"] = m.group(1)
    return figures


def describe_wrk(f):
    extra = ""
    if f["non2xx"]:
        extra += "  non-2xx %d" % f["non2xx"]
    if f["errors"]:
        extra += "  socket errors: " + f["errors"]
    return ("  c=%-4d %9.0f req/s  %6.1f us CPU/req   p50 %7.3f  p75 %7.3f  p90 %7.3f  p99 %8.3f ms%s"
            % (f["connections"], f["rps"], f["cpu_us"], f["p50"], f["p75"], f["p90"], f["p99"],
               extra))


def service_usage(pid):
    """Threads, open descriptors and resident memory of the service."""
    try:
        with open("/proc/%d/status" % pid) as f:
            status = dict(line.split(":", 1) for line in f if ":" in line)
        fds = len(os.listdir("/proc/%d/fd" % pid))
        return "threads %s, descriptors %d, resident %s" % (
            status["Threads"].strip(), fds, status["VmRSS"].strip())
    except OSError as e:
        return "unreadable (%s)" % e


# Held connections ------------------------------------------------------------

class Holder(threading.Thread):
    """Holds `idle` connections that send nothing and `slow` ones that send a
    never-ending request header one byte at a time, and notes when the server
    closes each of them. Runs until stop() or until every one is closed."""

    SLOW_HEAD = b"GET /auth HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "

    def __init__(self, idle, slow, interval):
        super().__init__(daemon=True)
        self.interval = interval
        self.selector = selectors.DefaultSelector()
        self.conns = []  # dicts: kind, sock, opened, closed, sent, due
        self.stopping = threading.Event()
        now = time.monotonic()
        for i in range(idle + slow):
            kind = "idle" if i < idle else "slow"
            s = socket.create_connection((HOST, PORT), timeout=5)
            s.setblocking(False)
            conn = {"kind": kind, "sock": s, "opened": time.monotonic(), "closed": None,
                    "answered": b"", "sent": 0,
                    # spread the slow senders over the interval
                    "due": now + interval * (i - idle) / max(1, slow)}
            self.conns.append(conn)
            self.selector.register(s, selectors.EVENT_READ, conn)

    def open_count(self):
        return sum(1 for c in self.conns if c["closed"] is None)

    def _close(self, conn, when):
        conn["closed"] = when
        self.selector.unregister(conn["sock"])
        conn["sock"].close()

    def run(self):
        while not self.stopping.is_set() and self.open_count():
            for key, _ in self.selector.select(timeout=0.05):
                conn = key.data
                try:
                    data = conn["sock"].recv(4096)
                except OSError:
                    data = b""
                if data:
                    conn["answered"] += data[:200]
                else:
                    self._close(conn, time.monotonic())
            now = time.monotonic()
            for conn in self.conns:
                if conn["kind"] != "slow" or conn["closed"] is not None or now < conn["due"]:
                    continue
                head = self.SLOW_HEAD + b"a" * 4096
                try:
                    conn["sock"].send(head[conn["sent"] % len(head):][:1])
                    conn["sent"] += 1
                except OSError:
                    self._close(conn, now)
                    continue
                conn["due"] = now + self.interval

    def stop(self):
        self.stopping.set()
        if self.is_alive():
            self.join(timeout=5)
        for conn in self.conns:
            if conn["closed"] is None:
                self.selector.unregister(conn["sock"])
                conn["sock"].close()
        self.selector.close()

    def report(self, waited):
        lines = []
        for kind in ("idle", "slow"):
            conns = [c for c in self.conns if c["kind"] == kind]
            if not conns:
                continue
            closed = sorted(c["closed"] - c["opened"] for c in conns if c["closed"] is not None)
            answered = sum(1 for c in conns if c["answered"])
            text = "  %-5s %d held: %d closed by the server within %.0f s" % (
                kind, len(conns), len(closed), waited)
            if closed:
                text += " (after %.1f..%.1f s)" % (closed[0], closed[-1])
            if answered:
                first = next(c["answered"] for c in conns if c["answered"])
                text += "; %d got an answer first, e.g. %r" % (answered, first.split(b"\r\n")[0])
            if kind == "slow":
                text += "; %d..%d bytes sent each" % (min(c["sent"] for c in conns),
                                                       max(c["sent"] for c in conns))
            lines.append(text)
        return "\n".join(lines)


# The run ---------------------------------------------------------------------

def enter_sandbox(tools):
    """Runs the bench again inside its namespaces (every bench of this
    folder starts so) and returns there, once `tools` and the service's
    build are found."""
    if not sandbox.namespaces.inside():
        # Ctrl-C reaches the run inside the namespaces as well; the outer
        # process only waits for it to clean up.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    sandbox.enter()
    signal.signal(signal.SIGINT, signal.default_int_handler)
    # Orderly clean-up also on SIGTERM and SIGHUP, not only on Ctrl-C.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda *_: sys.exit(130))
    for tool in tools:
        if shutil.which(tool, path=os.environ.get("PATH", "") + ":/usr/sbin") is None:
            sys.exit("%s is not installed (Debian package %s)" % (tool, tool))
    if not os.access(sandbox.binary("quellorservice"), os.X_OK):
        sys.exit("build %s first" % sandbox.binary("quellorservice"))


def start_service(sb, locations):
    """The service in `sb`, with a logged-in account of `locations`
    locations."""
    sb.write_properties({"UseSSL": False, "IP": HOST, "Port": PORT, "Username": "bench",
                         "Password": "bench-password", "ServerHostname": "", "Protocol": "",
                         "UserSettings": settings_document(locations)})
    sb.start_service()


def main():
    args = parse_args()
    enter_sandbox(["wrk"])
    sb = sandbox.Sandbox(hostname="quellor-bench")
    holder = None
    try:
        start_service(sb, args.locations)
        pid = sb.service.pid
        token = sb.token()

        auth = sb.request("GET", "/auth")
        settings = sb.request("GET", "/settings")
        if auth.status != 200 or settings.status != 200:
            raise RuntimeError("service not ready: /auth %r, /settings %r" % (auth, settings.status))
        got = len(settings.json()["Vpn"]["Locations"] or [])
        print("quellorservice pid %d, host name %s; GET /settings answers %d bytes, %d locations"
              % (pid, socket.gethostname(), len(settings.body), got))
        with open("/proc/loadavg") as f:
            print("%d cores, load average %s (other work on the machine skews the figures)"
                  % (os.cpu_count(), " ".join(f.read().split()[:3])), flush=True)

        def truncate_log():
            # The request log of a wrk run is large; only its size matters.
            os.truncate(sb.service_out, 0)

        print("\n1. wrk, %d s per run (-t2, or -t1 for one connection)" % args.duration)
        for path in ROUTES:
            print(" GET %s" % path, flush=True)
            for c in args.connections:
                print(describe_wrk(run_wrk(path, token, c, args.duration, pid)), flush=True)
                truncate_log()
        print("  service: " + service_usage(pid))

        print("\n2. a well-behaved client: fresh connection, one request (connect to last byte)")
        time.sleep(2)  # let the last wrk run's connections drain
        for path in ROUTES:
            print(describe_probes("quiet, GET " + path, *probe_series(path, token, args.probes)),
                  flush=True)

        holder = Holder(args.idle, args.slow, args.slow_interval)
        holder.start()
        time.sleep(0.5)  # let the server accept them all
        print("  holding %d idle and %d slow connections (a byte every %.1f s); service: %s"
              % (args.idle, args.slow, args.slow_interval, service_usage(pid)), flush=True)
        for path in ROUTES:
            print(describe_probes("held, GET " + path, *probe_series(path, token, args.probes)),
                  flush=True)
        print("  wrk with the connections held:")
        for path in ROUTES:
            f = run_wrk(path, token, 16, args.duration, pid)
            print("  GET %-10s" % path + describe_wrk(f).strip(), flush=True)
            truncate_log()
        print("  still open after the runs: %d of %d" % (holder.open_count(), len(holder.conns)))

        # GET /settings and GET /auth both take the lock around the stored
        # state; a crowd on the one must not hold up the other.
        for crowd in args.crowd:
            busy = threading.Thread(target=run_wrk,
                                    args=("/settings", token, crowd, args.duration, pid))
            busy.start()
            time.sleep(min(1.0, args.duration / 4))
            pause = max(0.0, (args.duration * 0.6) / args.probes - 0.001)
            print(describe_probes("GET /auth, %d on /settings" % crowd,
                                  *probe_series("/auth", token, args.probes, pause)), flush=True)
            busy.join()
            truncate_log()

        if args.close_wait > 0:
            print("\n3. the server's time-out on held connections", flush=True)
            opened = min(c["opened"] for c in holder.conns) if holder.conns else time.monotonic()
            deadline = opened + args.close_wait
            while holder.open_count() and time.monotonic() < deadline:
                time.sleep(0.2)
            print(holder.report(args.close_wait))
            print(describe_probes("afterwards, GET /auth", *probe_series("/auth", token, 5)))
        print("\n  service at the end: " + service_usage(pid))
        if sb.service.poll() is not None:
            raise RuntimeError("quellorservice ended with %d" % sb.service.returncode)
        errors = sb.service_stderr().strip()
        if errors:
            print("  service standard error:\n" + errors)
    finally:
        if holder is not None:
            holder.stop()
        sb.close()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit("interrupted; everything started was stopped")
