"""Runs inside the client side: connects and disconnects through the
service's local API again and again and reports every cycle as one JSON line.

    cycle_driver.py CYCLES SECONDS PLAN_JSON

PLAN_JSON is a list of [server, protocol, address to ping through the tunnel].
"""

import base64
import hashlib
import http.client
import json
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


def main(argv):
    cycles, seconds, plan = int(argv[1]), float(argv[2]), json.loads(argv[3])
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
        left = extra_routes(base)
        if left:
            rec["routes"] = left
        rec["seconds"] = round(time.time() - started, 3)
        print(json.dumps(rec), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
