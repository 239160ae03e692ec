#!/usr/bin/python3
"""A program of another user on the service's address, and quellor run
against it: the driver of process_test.py's check that the client sends
nothing to a listener that is not root's.

Usage (inside a network namespace of the caller's own, as root):
    impostor.py PATH/TO/quellor ARGS_AS_JSON...

Brings loopback up, listens on 127.0.0.1:3747 as uid 1000, runs quellor
once with each JSON list of arguments and prints one JSON object: each
run's [status, stdout, stderr] and every byte that reached the listener
(as hex, one line per read).
"""
import json
import os
import signal
import subprocess
import sys
import time

LISTENER = """
import socket, sys, threading
s = socket.socket()
s.bind(("127.0.0.1", 3747))
s.listen(16)
print("listening", flush=True)
def drain(c):
    while True:
        data = c.recv(65536)
        if not data:
            return
        print(data.hex(), flush=True)
while True:
    c, _ = s.accept()
    threading.Thread(target=drain, args=(c,), daemon=True).start()
"""


def main():
    quellor, cases = sys.argv[1], sys.argv[2:]
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    listener = subprocess.Popen(["setpriv", "--reuid=1000", "--regid=1000", "--clear-groups",
                                 sys.executable, "-c", LISTENER], stdout=subprocess.PIPE, text=True)
    try:
        if listener.stdout.readline() != "listening\n":
            sys.exit("the listener did not start")
        runs = []
        for args in cases:
            r = subprocess.run([quellor, *json.loads(args)], capture_output=True, text=True,
                               stdin=subprocess.DEVNULL, timeout=30)
            runs.append([r.returncode, r.stdout, r.stderr])
        time.sleep(0.2)  # whatever was sent has arrived
    finally:
        os.kill(listener.pid, signal.SIGTERM)
    received = listener.communicate(timeout=30)[0]
    print(json.dumps({"runs": runs, "received": received}))


if __name__ == "__main__":
    main()
