"""Tests packaging/quellor_scintra.sh.

Usage: scintra_script_test.py PATH_TO_SCRIPT

Argument checks run directly (nothing starts). The relay itself is started
inside a network namespace of its own (re-run under `unshare --net`), in
front of a TLS echo server on its loopback; every relay started here is
ended through its pid file, never by name. Needs root and stunnel4; exits
77 (skipped) without them.
"""
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import namespaces  # noqa: E402

SCRIPT = None


def run_script(args, rundir, timeout=60, listening=None):
    env = dict(os.environ, QUELLOR_SCINTRA_RUNDIR=rundir)
    env.pop("LISTEN_FDS", None)
    fds = ()
    if listening is not None:
        # As the service hands the socket over: descriptor 3, LISTEN_FDS=1.
        os.dup2(listening.fileno(), 3)
        env["LISTEN_FDS"] = "1"
        fds = (3,)
    # Pipes as the service's runner uses them: the call must return as soon
    # as the script ends, even though the relay lives on.
    try:
        return subprocess.run([SCRIPT] + args, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, env=env, timeout=timeout, pass_fds=fds)
    finally:
        if fds:
            os.close(3)


class Arguments(unittest.TestCase):
    def test_rejects_bad_arguments_before_starting_anything(self):
        cases = [
            ([], "usage"),
            (["44194", "203.0.113.7"], "usage"),
            (["44194", "203.0.113.7", "443", "x"], "usage"),
            (["0", "203.0.113.7", "443"], "invalid local port"),
            (["65536", "203.0.113.7", "443"], "invalid local port"),
            (["044194", "203.0.113.7", "443"], "invalid local port"),
            (["44194", "203.0.113.7", ""], "invalid server port"),
            (["44194", "203.0.113.7", "443;reboot"], "invalid server port"),
            (["44194", "203.0.113.256", "443"], "invalid server address"),
            (["44194", "203.0.113", "443"], "invalid server address"),
            (["44194", "203.0.113.07", "443"], "invalid server address"),
            (["44194", "203.0.113.7.", "443"], "invalid server address"),
            (["44194", "vpn.example", "443"], "invalid server address"),
            (["44194", "203.0.113.7\nconnect = 198.51.100.1", "443"], "invalid server address"),
            (["44194", "-v", "443"], "invalid server address"),
            (["44194", "2001:db8::1::2", "443"], "invalid server address"),
            (["44194", "2001:db8:1:2:3:4:5:6:7", "443"], "invalid server address"),
            (["44194", "2001:db8:1:2:3:4:5", "443"], "invalid server address"),
            (["44194", "2001:db8::12345", "443"], "invalid server address"),
            (["44194", "2001:db8::1:", "443"], "invalid server address"),
            (["44194", ":2001:db8::1", "443"], "invalid server address"),
            (["44194", "::ffff:1.2.3", "443"], "invalid server address"),
            (["44194", "[2001:db8::1]", "443"], "invalid server address"),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            rundir = os.path.join(tmp, "run")
            for args, message in cases:
                with self.subTest(args=args):
                    r = run_script(args, rundir)
                    self.assertNotEqual(r.returncode, 0)
                    self.assertIn(message, r.stderr)
                    self.assertEqual(r.stdout, "")
                    self.assertFalse(os.path.exists(rundir))


def make_certificate(directory):
    key, cert = os.path.join(directory, "key.pem"), os.path.join(directory, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-subj", "/CN=relay-test", "-days", "1"],
                   check=True, capture_output=True)
    return cert, key


class TlsEchoServer:
    """Echoes over TLS and remembers what it received in clear."""

    def __init__(self, family, address, cert, key):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.bind((address, 0))
        self.sock.listen()
        self.port = self.sock.getsockname()[1]
        self.received = b""
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            conn, _ = self.sock.accept()
            with self.context.wrap_socket(conn, server_side=True) as tls:
                data = tls.recv(65536)
                self.received += data
                tls.sendall(data.upper())


class Relay(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.rundir = os.path.join(self.tmp.name, "run")
        self.cert, self.key = make_certificate(self.tmp.name)

    def tearDown(self):
        # End every relay started from this test's directory, found by its
        # command line, never by name.
        for pid in self.own_relays():
            os.kill(pid, 9)
        for _ in range(100):
            if not self.own_relays():
                break
            time.sleep(0.02)
        self.tmp.cleanup()

    def own_relays(self):
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    if f.read().startswith(os.path.join(self.rundir, "quellor_scintra\0").encode()):
                        pids.append(int(entry))
            except OSError:
                pass
        return pids

    def relay_pid(self):
        with open(os.path.join(self.rundir, "quellor_scintra.pid")) as f:
            return int(f.read())

    def exchange(self, port, payload):
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(payload)
            return s.recv(65536)

    def test_relays_to_the_server_over_tls_and_runs_under_its_name(self):
        for family, address in [(socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")]:
            with self.subTest(address=address):
                server = TlsEchoServer(family, address, self.cert, self.key)
                local = 44194 if family == socket.AF_INET else 44195
                r = run_script([str(local), address, str(server.port)], self.rundir)
                self.assertEqual(r.returncode, 0, r.stderr)
                # The script has ended and its pipes are closed while the
                # relay it started lives on.
                pid = self.relay_pid()
                os.kill(pid, 0)
                with open("/proc/%d/comm" % pid) as f:
                    self.assertEqual(f.read().strip(), "quellor_scintra")
                self.assertEqual(self.exchange(local, b"hello relay"), b"HELLO RELAY")
                self.assertEqual(server.received, b"hello relay")
                self.assertEqual(os.stat(self.rundir).st_mode & 0o777, 0o700)
                self.assertEqual(self.own_relays(), [pid])
                os.kill(pid, 9)

    def test_takes_over_the_socket_it_is_handed(self):
        server = TlsEchoServer(socket.AF_INET, "127.0.0.1", self.cert, self.key)
        with socket.socket() as listening:
            # The connections of the relays before linger on the port.
            listening.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listening.bind(("127.0.0.1", 44194))
            listening.listen()
            r = run_script(["44194", "127.0.0.1", str(server.port)], self.rundir, listening=listening)
            self.assertEqual(r.returncode, 0, r.stderr)
            pid = self.relay_pid()
            # The relay listens on the very socket it was given, and on no
            # other of its own.
            mine = os.fstat(listening.fileno()).st_ino
            sockets = [os.stat("/proc/%d/fd/%s" % (pid, fd)).st_ino for fd in os.listdir("/proc/%d/fd" % pid)
                       if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:")]
            self.assertEqual(sockets, [mine])
            self.assertEqual(self.exchange(44194, b"handed over"), b"HANDED OVER")
            os.kill(pid, 9)

    def test_fails_with_a_message_when_the_port_is_taken(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 44194))
            busy.listen()
            r = run_script(["44194", "127.0.0.1", "443"], self.rundir)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("did not start", r.stderr)
        self.assertIn("Address already in use", r.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.rundir, "quellor_scintra.pid")))


def main():
    global SCRIPT
    SCRIPT = os.path.abspath(sys.argv[1])
    if not os.path.exists("/usr/bin/stunnel4"):
        namespaces.skip("needs stunnel4")
    namespaces.reenter(("net",))
    unittest.main(argv=[sys.argv[0]], verbosity=2)


if __name__ == "__main__":
    main()
