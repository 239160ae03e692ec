"""Readers against a slow save: GET /auth while another client changes the
selection in a loop, with every fsync slowed down (run through readers.sh).

Builds a small LD_PRELOAD library (with cc) whose fsync and fdatasync sleep
for --fsync-ms before doing their work, standing in for a slow disk, and
starts the real build/bin/quellorservice with it inside private mount,
network and UTS namespaces (tests/e2e/sandbox.py: loopback only, /etc
behind a temporary overlay, stub nmcli and ip), logged in with --locations
locations. Then it probes GET /auth (a fresh connection per request, as a
client does, one started every --interval-ms whether or not the earlier
ones have been answered), first on the quiet service, then while a second client puts
PUT /servers/NAME/PROTOCOL in a loop (each saves the properties file and
the profile, each with an fsync of the file and of its folder). Prints the
percentiles of both series and the ratio of the p99 under the saver to the
target of 5 ms and to the quiet p99.

Everything runs inside the namespaces on loopback; the service and the
saver are stopped and the overlays removed at the end. Standard library of
/usr/bin/python3 and a C compiler only.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
import load  # noqa: E402
import sandbox  # noqa: E402

TARGET_MS = 5.0

SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <time.h>

static void slow(void) {
  struct timespec t = {DELAY_MS / 1000, (DELAY_MS % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0) {}
}

int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  slow();
  return real(fd);
}

int fdatasync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  slow();
  return real(fd);
}
"""


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--duration", type=float, default=8.0,
                   help="seconds of probing per series (default %(default)s)")
    p.add_argument("--interval-ms", type=float, default=10.0,
                   help="milliseconds between the starts of two probes (default %(default)s)")
    p.add_argument("--fsync-ms", type=int, default=200, help="delay of each fsync (default %(default)s)")
    p.add_argument("--locations", type=int, default=2000,
                   help="locations in the account settings (default %(default)s)")
    args = p.parse_args()
    for value, low, high in ((args.duration, 1, 600), (args.interval_ms, 1, 1000), (args.fsync_ms, 0, 10000),
                             (args.locations, 2, 100000)):
        if not low <= value <= high:
            p.error("%s is out of range %s..%s" % (value, low, high))
    return args


def build_shim(folder, delay_ms):
    source = os.path.join(folder, "slowsync.c")
    library = os.path.join(folder, "slowsync.so")
    with open(source, "w") as f:
        f.write(SHIM)
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-DDELAY_MS=%d" % delay_ms, "-o", library, source, "-ldl"],
                   check=True)
    return library


class Saver(threading.Thread):
    """Changes the selection in a loop until stopped; counts the changes."""

    def __init__(self, sb, names):
        super().__init__(daemon=True)
        self.sb, self.names = sb, names
        self.stopping = threading.Event()
        self.saved, self.failed = 0, 0
        self.longest = 0.0

    def run(self):
        protocols = ("openvpn160", "openvpn256")
        i = 0
        while not self.stopping.is_set():
            path = "/servers/%s/%s" % (self.names[i % len(self.names)], protocols[i % 2])
            began = time.perf_counter()
            r = self.sb.request("PUT", path.replace(" ", "%20").replace("<", "%3C").replace(">", "%3E"))
            self.longest = max(self.longest, time.perf_counter() - began)
            if r.status == 200:
                self.saved += 1
            else:
                self.failed += 1
            i += 1


def series(token, duration, interval):
    """GET /auth started every `interval` seconds for `duration` seconds,
    whether or not the ones before have been answered (as independent
    clients would), each on a fresh connection: (sorted milliseconds,
    {status: count})."""
    results = []
    lock = threading.Lock()

    def one():
        try:
            status, _, ms = load.probe("/auth", token)
        except OSError as e:
            status, ms = "error: %s" % e, None
        with lock:
            results.append((status, ms))

    threads = []
    start = time.perf_counter()
    n = 0
    while n * interval < duration:
        delay = start + n * interval - time.perf_counter()
        if delay > 0:
            time.sleep(delay)
        t = threading.Thread(target=one, daemon=True)
        t.start()
        threads.append(t)
        n += 1
    for t in threads:
        t.join()
    times = sorted(ms for _, ms in results if ms is not None)
    statuses = {}
    for status, _ in results:
        statuses[status] = statuses.get(status, 0) + 1
    return times, statuses


def main():
    args = parse_args()
    load.enter_sandbox([])

    work = tempfile.mkdtemp(prefix="quellor-readers-")
    library = build_shim(work, args.fsync_ms)
    sb = sandbox.Sandbox(hostname="quellor-bench")
    saver = None
    try:
        settings = load.settings_document(args.locations)
        names = [loc["Name"] for loc in settings["Vpn"]["Locations"][:2]]
        sb.write_properties({"UseSSL": False, "IP": load.HOST, "Port": load.PORT, "Username": "bench",
                             "Password": "bench-password", "ServerHostname": "", "Protocol": "",
                             "UserSettings": settings})
        sb.install_templates()
        sb.stub_host_tools("default via 10.0.0.1 dev eth0")
        sb.start_service(prefix=["env", "LD_PRELOAD=" + library])
        token = sb.token()
        began = time.perf_counter()
        r = sb.request("PUT", "/servers/%s/openvpn160" % names[0].replace(" ", "%20").replace("<", "%3C")
                       .replace(">", "%3E"))
        if r.status != 200:
            raise RuntimeError("PUT /servers answered %d: %s" % (r.status, r.body))
        print("quellorservice with fsync slowed to %d ms; %d locations; one selection change takes %.0f ms"
              % (args.fsync_ms, args.locations, (time.perf_counter() - began) * 1000))
        with open("/proc/loadavg") as f:
            print("%d cores, load average %s" % (os.cpu_count(), " ".join(f.read().split()[:3])), flush=True)

        quiet = series(token, args.duration, args.interval_ms / 1000)
        print(load.describe_probes("GET /auth, quiet", *quiet), flush=True)
        saver = Saver(sb, names)
        saver.start()
        time.sleep(0.3)
        busy = series(token, args.duration, args.interval_ms / 1000)
        saver.stopping.set()
        saver.join()
        print(load.describe_probes("GET /auth, while saving", *busy), flush=True)
        print("  selection changes meanwhile: %d accepted, %d refused, longest %.0f ms"
              % (saver.saved, saver.failed, saver.longest * 1000))
        p99_quiet = load.percentile(quiet[0], 99)
        p99_busy = load.percentile(busy[0], 99)
        print("p99 while saving %.2f ms: %.2fx the target of %.0f ms, %.2fx the quiet p99"
              % (p99_busy, p99_busy / TARGET_MS, TARGET_MS, p99_busy / p99_quiet))
    finally:
        if saver is not None:
            saver.stopping.set()
            saver.join()
        sb.close()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit("interrupted; everything started was stopped")
