"""Runs inside the client side: connects and disconnects through the
service's local API again and again and reports every cycle as one JSON line,
with what the connection left behind once it settled.

    cycle_driver.py CYCLES SECONDS PLAN_JSON SERVICE_PID

PLAN_JSON is a list of [server, protocol, address to ping through the tunnel];
the service's open descriptors and resident memory are sampled after every
cycle.
"""

import base64
import hashlib
import http.client
import json
import os
import socket
import subprocess
import sys
import time
import urllib.parse


def token():
    digest = hashlib.md5(socket.gethostname().encode()).digest()
    return base64.b64encode(digest[:15]).decode()


def call(method, path):
    conn = http.client.HTTPConnection("127.0.0.1", 3747, timeout=120)
    try:
        conn.request(method, path, headers={"Authorization": "Token " + token()})
        resp = conn.getresponse()
        return resp.status, resp.read().decode(errors="replace")
    finally:
        conn.close()


def extra_routes(base):
    out = subprocess.run(["ip", "route", "show"], capture_output=True, text=True).stdout
    return [l.strip() for l in out.splitlines() if l.strip() and l.strip() not in base]


def tun_devices():
    out = subprocess.run(["ip", "-o", "link", "show", "type", "tun"], capture_output=True, text=True).stdout
    return [l.split(":")[1].strip() for l in out.splitlines() if l.strip()]


CONNECTION_PROCESSES = {"openvpn", "nm-openvpn-serv", "quellor_scintra"}


def connection_processes():
    """Processes of a connection in this network namespace."""
    mine = os.readlink("/proc/self/ns/net")
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/ns/net" % entry) != mine:
                continue
            with open("/proc/%s/comm" % entry) as f:
                name = f.read().strip()
        except OSError:
            continue
        if name in CONNECTION_PROCESSES:
            found.append(name)
    return found


def leftovers(base, wait):
    """What stays of a finished connection once `wait` seconds have passed.
    NetworkManager removes the tunnel's routes, and the client's openvpn
    exits, a moment after the disconnect returns."""
    deadline = time.time() + wait
    while True:
        left = {}
        routes = extra_routes(base)
        if routes:
            left["routes"] = routes
        tuns = tun_devices()
        if tuns:
            left["devices"] = tuns
        procs = connection_processes()
        if procs:
            left["processes"] = procs
        if not left or time.time() > deadline:
            return left
        time.sleep(0.05)


def service_figures(pid):
    fds = len(os.listdir("/proc/%d/fd" % pid))
    with open("/proc/%d/status" % pid) as f:
        rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
    return fds, rss


def main(argv):
    cycles, seconds, plan = int(argv[1]), float(argv[2]), json.loads(argv[3])
    service = int(argv[4])
    base = extra_routes([])
    deadline = time.time() + seconds
    for i in range(cycles):
        if time.time() > deadline:
            break
        server, protocol, target = plan[i % len(plan)]
        rec = {"cycle": i, "protocol": protocol}
        started = time.time()
        status, body = call("PUT", "/servers/%s/%s" % (urllib.parse.quote(server, safe=""),
                                                       protocol))
        if status != 200:
            rec["error"] = "install %d %s" % (status, body)
        else:
            status, body = call("PUT", "/connect")
            if status != 200:
                rec["error"] = "connect %d %s" % (status, body)
            else:
                ping = subprocess.run(["ping", "-c", "1", "-W", "3", target],
                                      capture_output=True, text=True)
                if ping.returncode != 0:
                    rec["error"] = "no ping through the tunnel"
            status, body = call("DELETE", "/connect")
            if status != 200 and "error" not in rec:
                rec["error"] = "disconnect %d %s" % (status, body)
        rec["seconds"] = round(time.time() - started, 3)
        left = leftovers(base, 8)
        if left:
            rec["left"] = left
        rec["settled"] = round(time.time() - started - rec["seconds"], 3)
        rec["fds"], rec["rss_kib"] = service_figures(service)
        print(json.dumps(rec), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
