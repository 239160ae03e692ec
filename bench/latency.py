"""The round trips of 2,000 locations, measured by the service (run through
latency.sh).

Runs the real build/bin/quellorservice inside the sandbox of
tests/e2e/sandbox.py (private mount, network and UTS namespaces) with a
logged-in account of 2,000 locations whose servers sit behind a TUN device
of the bench's own: a tenth answer their echo at once, the rest are silent
- most of them because a router says so at once ("host unreachable"), 60
because nothing comes back at all (each of those holds a probe for the
full 1 s limit, so that the bound of 64 is all but reached).

It prints:
1. the wall time of a cold GET /servers/latency (everything measured)
   against its 1.5 s target, and the service's CPU time for it against
   100 ms;
2. the most probes the servers saw waiting at once: the echoes that got
   no answer at all, counted over every window of the 1 s limit (the
   others are answered as they come), against the bound of 64;
3. `quellor server list --latency` from the warm cache against plain
   `quellor server list`, side by side in one hyperfine run, against 1.2x.
Standard library of /usr/bin/python3 only.
"""

import argparse
import fcntl
import os
import select
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
import client_start  # noqa: E402  (its hyperfine helper)
import load  # noqa: E402  (the settings document of the load bench)
import sandbox  # noqa: E402

HOST, PORT = sandbox.Sandbox.SERVICE_ADDRESS
TUNSETIFF, IFF_TUN, IFF_NO_PI = 0x400454CA, 0x0001, 0x1000
BLACK_HOLES = 60


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--locations", type=int, default=2000, help="locations (default %(default)s)")
    p.add_argument("--runs", type=int, default=50, help="timed runs of each list (default %(default)s)")
    p.add_argument("--warmup", type=int, default=5, help="untimed runs of each list first (default %(default)s)")
    args = p.parse_args()
    if not 1 <= args.locations <= 60000:
        p.error("--locations is out of range 1..60000")
    return args


def kind(address):
    """What the server at 10.0.X.Y (location X*256+Y) does with an echo."""
    i = address[2] * 256 + address[3]
    if i % 10 == 0:
        return "answers"
    if i % 30 == 5 and i < 30 * BLACK_HOLES:
        return "black hole"
    return "unreachable"


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return struct.pack("!H", ~s & 0xFFFF)


class Servers(threading.Thread):
    """The far side of the TUN device: every location's server."""

    def __init__(self):
        super().__init__(daemon=True)
        self.fd = os.open("/dev/net/tun", os.O_RDWR)
        fcntl.ioctl(self.fd, TUNSETIFF, struct.pack("16sH", b"far", IFF_TUN | IFF_NO_PI))
        self.silent = []  # arrival times of the echoes nobody answers
        self.counts = {"answers": 0, "black hole": 0, "unreachable": 0}
        self.stop = False

    def run(self):
        while not self.stop:
            ready, _, _ = select.select([self.fd], [], [], 0.05)
            if not ready:
                continue
            packet = os.read(self.fd, 2048)
            ihl = (packet[0] & 0x0F) * 4
            if packet[9] != 1 or packet[ihl] != 8:
                continue
            what = kind(packet[16:20])
            self.counts[what] += 1
            if what == "answers":
                icmp = b"\0\0\0\0" + packet[ihl + 4:]
                icmp = icmp[:2] + checksum(icmp) + icmp[4:]
                os.write(self.fd, packet[:12] + packet[16:20] + packet[12:16] + icmp)
                continue
            if what == "black hole":
                self.silent.append(time.monotonic())
            else:
                quoted = packet[:ihl + 8]
                icmp = b"\x03\x01\0\0\0\0\0\0" + quoted
                icmp = icmp[:2] + checksum(icmp) + icmp[4:]
                head = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(icmp), 0, 0, 64, 1, 0,
                                   bytes([10, 0, 255, 254]), packet[12:16])
                head = head[:10] + checksum(head) + head[12:]
                os.write(self.fd, head + icmp)

    def most_waiting(self, limit=1.0):
        """The most unanswered echoes within any window of `limit`."""
        times = sorted(self.silent)
        most, start = 0, 0
        for end, t in enumerate(times):
            while t - times[start] >= limit:
                start += 1
            most = max(most, end - start + 1)
        return most


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    args = parse_args()
    load.enter_sandbox(["hyperfine", "ip"])
    quellor = sandbox.binary("quellor")
    sb = sandbox.Sandbox(hostname="quellor-bench")
    servers = None
    try:
        servers = Servers()
        servers.start()
        # The probes' source address, and the servers behind the device.
        subprocess.run(["ip", "addr", "add", "192.0.2.1/32", "dev", "far"], check=True)
        subprocess.run(["ip", "link", "set", "far", "up"], check=True)
        subprocess.run(["ip", "route", "add", "10.0.0.0/8", "dev", "far"], check=True)
        sb.write_properties({"UseSSL": False, "IP": HOST, "Port": PORT, "Username": "bench",
                             "Password": "bench-password", "ServerHostname": "", "Protocol": "openvpn160",
                             "UserSettings": load.settings_document(args.locations)})
        sb.start_service()
        pid = sb.service.pid
        with open("/proc/loadavg") as f:
            print("%d cores, load average %s (other work on the machine skews the figures)"
                  % (os.cpu_count(), " ".join(f.read().split()[:3])), flush=True)

        cpu = cpu_seconds(pid)
        start = time.monotonic()
        cold = sb.request("GET", "/servers/latency", timeout=10)
        wall = time.monotonic() - start
        cpu = cpu_seconds(pid) - cpu
        measures = cold.json()
        if cold.status != 200 or len(measures) != args.locations:
            raise RuntimeError("GET /servers/latency: %d, %d entries" % (cold.status, len(measures or [])))
        answered = sum(1 for m in measures if m["answered"])
        measured = sum(1 for m in measures if m["measured"])
        print("%d locations: %d answered, %d no answer, %d not measured; the servers saw %s"
              % (len(measures), answered, measured - answered, len(measures) - measured,
                 ", ".join("%d %s" % (n, k) for k, n in sorted(servers.counts.items()))))
        waiting = servers.most_waiting()
        print("\n  cold GET /servers/latency   %7.0f ms wall  %5.2fx the 1.5 s target (%s)"
              % (wall * 1000, wall / 1.5, "meets" if wall <= 1.5 else "misses"))
        print("  service CPU for it          %7.0f ms       %5.2fx the 100 ms target (%s)"
              % (cpu * 1000, cpu / 0.1, "meets" if cpu <= 0.1 else "misses"))
        print("  most probes waiting at once %7d          %5.2fx the bound of 64 (%s)"
              % (waiting, waiting / 64, "meets" if waiting <= 64 else "misses"), flush=True)

        commands = [
            ("quellor server list", [quellor, "server", "list"]),
            ("quellor server list --latency", [quellor, "server", "list", "--latency"]),
        ]
        figures = client_start.hyperfine(commands, args, sb.service_env())
        print("\n  %-36s %9s %9s %9s" % ("wall time (ms), warm cache", "median", "mean", "CPU"))
        for name, _ in commands:
            f = figures[name]
            print("  %-36s %9.2f %9.2f %9.2f" % (name, f["median"] * 1000, f["mean"] * 1000,
                                                (f["user"] + f["system"]) * 1000))
        client_start.ratio("quellor server list --latency", "quellor server list", 1.2, figures)
        if sb.service.poll() is not None:
            raise RuntimeError("quellorservice ended with %d" % sb.service.returncode)
    finally:
        if servers:
            servers.stop = True
        sb.close()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit("interrupted; everything started was stopped")
