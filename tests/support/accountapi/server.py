#!/usr/bin/python3
"""Test account API: "/settings" over HTTPS with scripted answers.

Standard library only. Two commands:

  server.py certs DIR [--host NAME ...]
      Makes a throwaway CA and a server certificate with openssl:
      DIR/ca.pem, DIR/ca.key, DIR/server.pem, DIR/server.key. The server
      certificate names api.quellor.example, localhost and 127.0.0.1 (or the
      --host names given; a name that parses as an IP address becomes an IP
      entry). Run it twice into two folders to get a CA the client does not
      trust.

  server.py serve --cert FILE --key FILE --state DIR [--address A] [--port P]
      Serves HTTPS on A:P (default 127.0.0.1, port 0 = any free port) until
      SIGTERM or SIGINT. When it listens it writes the port number to
      DIR/port (written whole, then renamed into place).

The state directory scripts the answers and records the requests:

  DIR/queue/*.json     one answer per request, taken in file-name order and
                       removed when used (scripts a sequence, e.g. a redirect
                       and then its target)
  DIR/answers/USER.json  the answer for every request whose "username"
                       header is USER (names of [A-Za-z0-9._@+-] only)
  DIR/answer.json      the answer for everybody else
                       (none of these: 200 with the body {})
  DIR/requests.jsonl   one JSON line per request received, written before
                       any delay: {"method", "path", "headers": [[name,
                       value], ...]} with header names and values as sent

An answer is a JSON object, every member optional:
  {"status": 200, "body": "text", "body_bytes": N, "delay": seconds,
   "headers": {"Name": "value"}, "no_length": false}
"body_bytes" sends N bytes of filler in place of "body"; "no_length": true
leaves out Content-Length (the body ends when the connection closes). The
answer is sent
with Content-Type application/json unless "headers" names another.

From Python, import this file and use Server (runs in a thread) and
make_certs directly.
"""

import argparse
import ipaddress
import json
import os
import re
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_HOSTS = ("api.quellor.example", "localhost", "127.0.0.1")
_USER_FILE = re.compile(r"^[A-Za-z0-9._@+-]+$")


def _openssl(*args):
    subprocess.run(("openssl",) + args, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def make_certs(directory, hosts=DEFAULT_HOSTS):
    """Writes ca.pem, ca.key, server.pem and server.key into directory."""
    os.makedirs(directory, exist_ok=True)
    p = lambda name: os.path.join(directory, name)
    ec = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes")
    _openssl("req", "-x509", *ec, "-keyout", p("ca.key"), "-out", p("ca.pem"),
             "-days", "2", "-subj", "/CN=Throwaway test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    _openssl("req", "-new", *ec, "-keyout", p("server.key"), "-out", p("server.csr"),
             "-subj", "/CN=" + hosts[0])
    names = []
    for h in hosts:
        try:
            ipaddress.ip_address(h)
            names.append("IP:" + h)
        except ValueError:
            names.append("DNS:" + h)
    with open(p("server.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=" + ",".join(names) + "\n")
    _openssl("x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"),
             "-CAkey", p("ca.key"), "-set_serial", str(int.from_bytes(os.urandom(8), "big")),
             "-days", "2", "-extfile", p("server.ext"), "-out", p("server.pem"))
    os.remove(p("server.csr"))
    os.remove(p("server.ext"))
    for key in ("ca.key", "server.key"):
        os.chmod(p(key), 0o600)


def _write_whole(path, text):
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path))
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.rename(tmp, path)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "accountapi-test"

    def version_string(self):
        return self.server_version

    def log_message(self, fmt, *args):  # keep test output quiet
        pass

    def do_GET(self):
        self._answer()

    do_POST = do_PUT = do_DELETE = do_HEAD = do_GET

    def _answer(self):
        state = self.server.state
        record = {"method": self.command, "path": self.path,
                  "headers": [[k, v] for k, v in self.headers.items()]}
        with self.server.lock:
            with open(os.path.join(state, "requests.jsonl"), "a") as f:
                f.write(json.dumps(record) + "\n")
            answer = self._pick(state, self.headers.get("username", ""))

        delay = float(answer.get("delay", 0))
        if delay > 0:
            time.sleep(delay)
        if "body_bytes" in answer:
            body = b"x" * int(answer["body_bytes"])
        else:
            body = answer.get("body", "{}").encode()
        headers = {"Content-Type": "application/json"}
        headers.update(answer.get("headers", {}))
        try:
            self.send_response(int(answer.get("status", 200)))
            for k, v in headers.items():
                self.send_header(k, v)
            if not answer.get("no_length"):
                self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass  # the client gave up (time limit, size cap)
        self.close_connection = True

    @staticmethod
    def _pick(state, user):
        queue = os.path.join(state, "queue")
        if os.path.isdir(queue):
            for name in sorted(os.listdir(queue)):
                if name.endswith(".json"):
                    path = os.path.join(queue, name)
                    with open(path) as f:
                        answer = json.load(f)
                    os.remove(path)
                    return answer
        candidates = []
        if _USER_FILE.match(user):
            candidates.append(os.path.join(state, "answers", user + ".json"))
        candidates.append(os.path.join(state, "answer.json"))
        for path in candidates:
            if os.path.exists(path):
                with open(path) as f:
                    return json.load(f)
        return {}


class _TLSServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, state, context):
        super().__init__(address, _Handler)
        self.state = state
        self.context = context
        self.lock = threading.Lock()

    # The handshake runs in the connection's own thread, so a client that
    # never completes it cannot stall the others.
    def finish_request(self, request, client_address):
        try:
            request.settimeout(30)
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return  # e.g. the client refused our certificate
        try:
            super().finish_request(tls, client_address)
        except (ssl.SSLError, OSError):
            pass
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        pass


class Server:
    """The test account API in a background thread of this process."""

    def __init__(self, cert, key, state, address="127.0.0.1", port=0):
        os.makedirs(state, exist_ok=True)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.state = state
        self.httpd = _TLSServer((address, port), state, context)
        self.port = self.httpd.server_address[1]
        self.thread = None

    def start(self):
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()

    def answer(self, user=None, **answer):
        """Scripts the answer for everybody, or for one user name."""
        if user is None:
            path = os.path.join(self.state, "answer.json")
        else:
            os.makedirs(os.path.join(self.state, "answers"), exist_ok=True)
            path = os.path.join(self.state, "answers", user + ".json")
        _write_whole(path, json.dumps(answer))

    def requests(self):
        try:
            with open(os.path.join(self.state, "requests.jsonl")) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []


def main(argv):
    parser = argparse.ArgumentParser(description="Test account API over HTTPS.")
    sub = parser.add_subparsers(dest="command", required=True)
    c = sub.add_parser("certs", help="make a throwaway CA and server certificate")
    c.add_argument("dir")
    c.add_argument("--host", action="append", help="name or address for the certificate")
    s = sub.add_parser("serve", help="serve /settings")
    s.add_argument("--cert", required=True)
    s.add_argument("--key", required=True)
    s.add_argument("--state", required=True)
    s.add_argument("--address", default="127.0.0.1")
    s.add_argument("--port", type=int, default=0)
    args = parser.parse_args(argv)

    if args.command == "certs":
        make_certs(args.dir, tuple(args.host) if args.host else DEFAULT_HOSTS)
        return 0

    server = Server(args.cert, args.key, args.state, args.address, args.port)
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    server.start()
    _write_whole(os.path.join(args.state, "port"), str(server.port))
    stop.wait()
    server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
