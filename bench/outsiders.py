"""Outsiders holding the service's connection table while they send bodies
and trailers, and a member's GET /auth meanwhile (run through outsiders.sh).

The service runs inside private namespaces (tests/e2e/sandbox.py) with a
logged-in account. UIDS outsider processes, each under a uid of its own
that is neither root nor in the group quellor, keep CONNECTIONS_PER_UID
connections open: half send a declared body, half a chunked body followed
by trailer fields, a piece on each connection in turn; a connection the
service closes is opened again at once. Together they ask for more than
the service's whole connection table. Meanwhile root, a member, asks GET
/auth on a new connection each time, as the client does. Prints the peak
RSS of the service (VmHWM; target <= 32 MiB) and the member's p50 and p99
(target p99 <= 5 ms), each with its ratio to the target; with --baseline,
the same for that build first, in the same run. The p99 of the member
alone, before the outsiders start, is printed beside it: on a shared
machine it shows how much of the tail is the machine's. Standard library
only.
"""

import argparse
import os
import resource
import socket
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
import load  # noqa: E402  (the sandbox's entry and the account)
import sandbox  # noqa: E402

HOST, PORT = sandbox.Sandbox.SERVICE_ADDRESS
UIDS = [61001 + i for i in range(8)]
CONNECTIONS_PER_UID = 300
BODY = 999000
PIECE = 4096
RSS_TARGET_MIB = 32
P99_TARGET_MS = 5.0


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--baseline", help="a quellorservice binary to measure first (the code before a change)")
    p.add_argument("--duration", type=int, default=10, help="seconds of load per service (default %(default)s)")
    args = p.parse_args()
    if not 2 <= args.duration <= 120:
        p.error("--duration is out of range 2..120")
    if args.baseline:
        args.baseline = os.path.abspath(args.baseline)
        if not os.access(args.baseline, os.X_OK):
            p.error("not a program: " + args.baseline)
    return args


def heads(index):
    """What connection `index` of an outsider sends first, and what it then
    sends piece by piece."""
    if index % 2 == 0:
        return (b"PUT /connect HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % BODY, b"x" * PIECE)
    trailer = b"".join(b"t%05d: %s\r\n" % (i, b"v" * 40) for i in range(PIECE // 48))
    return (b"PUT /connect HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n", trailer)


def outsider(uid, seconds):
    """Runs as `uid` in a child process: keeps its connections open and
    sending until `seconds` have passed."""
    resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
    os.setgroups([])
    os.setresgid(uid, uid, uid)
    os.setresuid(uid, uid, uid)
    deadline = time.monotonic() + seconds
    sockets = {}  # index -> [socket, bytes left]

    def open_one(i):
        try:
            s = socket.create_connection((HOST, PORT), timeout=2)
            s.setblocking(False)
            first, _ = heads(i)
            s.send(first)
            sockets[i] = [s, BODY]
        except OSError:
            sockets.pop(i, None)

    for i in range(CONNECTIONS_PER_UID):
        open_one(i)
    while time.monotonic() < deadline:
        for i in range(CONNECTIONS_PER_UID):
            entry = sockets.get(i)
            if entry is None:
                open_one(i)
                continue
            s = entry[0]
            try:
                if s.recv(65536, socket.MSG_DONTWAIT) == b"":
                    raise OSError("closed")
            except BlockingIOError:
                pass
            except OSError:
                s.close()
                open_one(i)
                continue
            if entry[1] > 0:
                try:
                    entry[1] -= s.send(heads(i)[1][:entry[1]])
                except BlockingIOError:
                    pass
                except OSError:
                    s.close()
                    open_one(i)
        time.sleep(0.05)
    os._exit(0)


def member_request(token):
    """One GET /auth on a new connection; its time in milliseconds."""
    started = time.perf_counter()
    with socket.create_connection((HOST, PORT), timeout=10) as s:
        s.sendall(b"GET /auth HTTP/1.1\r\nHost: x\r\nAuthorization: Token %s\r\nConnection: close\r\n\r\n"
                  % token.encode())
        got = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            got += piece
    elapsed = (time.perf_counter() - started) * 1000
    return elapsed if got.startswith(b"HTTP/1.1 200") else None


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        return int(next(line for line in f if line.startswith(key + ":")).split()[1])


def measure(sb, name, seconds):
    load.start_service(sb, 20)
    pid = sb.service.pid
    token = sb.token()
    idle_rss = status_kib(pid, "VmRSS")
    quiet = sorted(t for t in (member_request(token) for _ in range(300)) if t is not None)
    children = []
    for uid in UIDS:
        child = os.fork()
        if child == 0:
            try:
                outsider(uid, seconds + 2)
            finally:
                os._exit(1)
        children.append(child)
    time.sleep(2)  # the outsiders fill the table
    times, failed = [], 0
    open_files = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        t = member_request(token)
        if t is None:
            failed += 1
        else:
            times.append(t)
        open_files = max(open_files, len(os.listdir("/proc/%d/fd" % pid)))
        time.sleep(0.005)
    for child in children:
        os.waitpid(child, 0)
    peak = status_kib(pid, "VmHWM") / 1024
    alive = sb.service.poll() is None
    sb.stop_service()
    if len(times) >= 2:
        p50 = statistics.median(times)
        p99 = statistics.quantiles(times, n=100)[98]
    else:
        p50 = p99 = float("nan")
    print("  %-10s quiet: member GET /auth p99 %.2f ms" % (name, statistics.quantiles(quiet, n=100)[98]))
    print("  %-10s idle RSS %.1f MiB; under load: peak RSS %.1f MiB (target <= %d MiB: %.2fx), "
          "member GET /auth p50 %.2f ms, p99 %.2f ms (target <= %.0f ms: %.2fx), %d answered, %d failed, "
          "up to %d descriptors open%s"
          % (name, idle_rss / 1024, peak, RSS_TARGET_MIB, peak / RSS_TARGET_MIB, p50, p99, P99_TARGET_MS,
             p99 / P99_TARGET_MS, len(times), failed, open_files, "" if alive else "; THE SERVICE ENDED"),
          flush=True)


def main():
    args = parse_args()
    load.enter_sandbox([])
    with open("/proc/loadavg") as f:
        print("%d cores, load average %s; %d outsider uids x %d connections, bodies of %d bytes and trailers, "
              "%d s each" % (os.cpu_count(), " ".join(f.read().split()[:3]), len(UIDS), CONNECTIONS_PER_UID,
                             BODY, args.duration), flush=True)
    builds = ([("baseline", args.baseline)] if args.baseline else []) + [("this build", sandbox.binary("quellorservice"))]
    for name, binary in builds:
        sb = sandbox.Sandbox(hostname="quellor-bench")
        try:
            sb.stub("nmcli")
            original = sandbox.binary
            sandbox.binary = lambda n, b=binary, o=original: b if n == "quellorservice" else o(n)
            try:
                measure(sb, name, args.duration)
            finally:
                sandbox.binary = original
        finally:
            sb.close()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit("interrupted; everything started was stopped")
