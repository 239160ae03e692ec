"""GET /auth against nginx serving the same bytes as a static file, side by
side (run through auth_static.sh).

Inside private mount, network and UTS namespaces (tests/e2e/sandbox.py:
loopback only, /etc behind a temporary overlay, its own host name) it
starts the real build/bin/quellorservice with a logged-in account and
nginx with a configuration of its own on another loopback port, serving a
file that holds exactly the body GET /auth answers, with the same content
type. Then it runs wrk (-t2 -c16, keep-alive) against each in turn, a few
rounds, and prints requests per second, latency percentiles, each
server's CPU time per request and the ratio of the service's requests per
second to nginx's (best rounds, and means). Standard library of /usr/bin/python3 only.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
import load  # noqa: E402  (the settings document, wrk's figures)
import sandbox  # noqa: E402

HOST, PORT = sandbox.Sandbox.SERVICE_ADDRESS
NGINX_PORT = 3748

NGINX_CONF = """
daemon off;
master_process on;
worker_processes 2;
user root;
pid %(root)s/nginx.pid;
error_log %(root)s/nginx-error.log;
events { worker_connections 1024; }
http {
    access_log %(root)s/nginx-access.log;
    client_body_temp_path %(root)s/tmp;
    proxy_temp_path %(root)s/tmp;
    fastcgi_temp_path %(root)s/tmp;
    uwsgi_temp_path %(root)s/tmp;
    scgi_temp_path %(root)s/tmp;
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:%(port)d;
        root %(root)s/www;
        location = /auth {
            default_type "application/json; charset=utf-8";
        }
    }
}
"""


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--duration", type=int, default=5, help="seconds per wrk run (default %(default)s)")
    p.add_argument("--rounds", type=int, default=4,
                   help="wrk runs against each server, alternating (default %(default)s)")
    args = p.parse_args()
    for value, low, high in ((args.duration, 1, 60), (args.rounds, 1, 20)):
        if not low <= value <= high:
            p.error("%s is out of range %s..%s" % (value, low, high))
    return args


def nginx_pids(master):
    """The master and its workers."""
    out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(master)], capture_output=True, text=True)
    return [master] + [int(p) for p in out.stdout.split()]


def describe(name, f):
    extra = "  non-2xx %d" % f["non2xx"] if f["non2xx"] else ""
    return ("  %-15s %9.0f req/s  %6.1f us CPU/req  p50 %6.3f  p99 %7.3f ms%s"
            % (name, f["rps"], f["cpu_us"], f["p50"], f["p99"], extra))


def main():
    args = parse_args()
    load.enter_sandbox(["wrk", "nginx"])

    sb = sandbox.Sandbox(hostname="quellor-bench")
    nginx = None
    try:
        load.start_service(sb, 20)
        token = sb.token()
        auth = sb.request("GET", "/auth")
        if auth.status != 200:
            raise RuntimeError("service not ready: %r" % auth)

        nginx_root = os.path.join(sb.root, "nginx")
        os.makedirs(os.path.join(nginx_root, "www"))
        os.makedirs(os.path.join(nginx_root, "tmp"))
        with open(os.path.join(nginx_root, "www", "auth"), "wb") as f:
            f.write(auth.body)
        conf = os.path.join(nginx_root, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF % {"root": nginx_root, "port": NGINX_PORT})
        nginx = sb.start_helper([shutil.which("nginx") or "/usr/sbin/nginx", "-c", conf,
                                 "-p", nginx_root], stdin=subprocess.DEVNULL)
        sb.wait_listening((HOST, NGINX_PORT), timeout=10)
        time.sleep(0.2)  # the workers
        static = sb.request("GET", "/auth", address=(HOST, NGINX_PORT))
        if static.status != 200 or static.body != auth.body:
            raise RuntimeError("nginx does not serve the same bytes: %r" % static)
        print("GET /auth answers %d bytes (%r); nginx serves the same file"
              % (len(auth.body), auth.body.decode()))
        with open("/proc/loadavg") as f:
            print("%d cores, load average %s (other work on the machine skews the figures)"
                  % (os.cpu_count(), " ".join(f.read().split()[:3])), flush=True)

        print("\nwrk -t2 -c16, keep-alive, %d s per run, alternating" % args.duration)
        service_rps, nginx_rps = [], []
        for _ in range(args.rounds):
            f = load.run_wrk("/auth", token, 16, args.duration, nginx_pids(nginx.pid), NGINX_PORT)
            nginx_rps.append(f["rps"])
            print(describe("nginx static", f), flush=True)
            f = load.run_wrk("/auth", token, 16, args.duration, sb.service.pid)
            service_rps.append(f["rps"])
            print(describe("quellorservice", f), flush=True)
            os.truncate(sb.service_out, 0)  # the request log: only its size matters
            open(os.path.join(nginx_root, "nginx-access.log"), "w").close()
        # The best round of each is the one other work on the machine
        # disturbed least; the means are shown beside it.
        best = max(service_rps) / max(nginx_rps)
        mean = (sum(service_rps) / len(service_rps)) / (sum(nginx_rps) / len(nginx_rps))
        print("\n  GET /auth best %.0f req/s, nginx static best %.0f req/s: %.2fx "
              "(means: %.2fx; target >= 0.8x, %s)"
              % (max(service_rps), max(nginx_rps), best, mean, "meets" if best >= 0.8 else "misses"))
        if sb.service.poll() is not None:
            raise RuntimeError("quellorservice ended with %d" % sb.service.returncode)
    finally:
        if nginx is not None:
            stop_nginx(nginx)
        sb.close()


def stop_nginx(master):
    """Its fast shutdown ends the workers too; a worker left behind is
    ended by its PID."""
    pids = nginx_pids(master.pid) if master.poll() is None else [master.pid]
    if master.poll() is None:
        master.terminate()
        try:
            master.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
    for pid in pids[1:]:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit("interrupted; everything started was stopped")
