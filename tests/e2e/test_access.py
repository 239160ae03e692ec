"""Who may use the local API, seen from outside the real binaries: the
client run as root, as members of the group quellor (by a supplementary
and by the primary group) and as a user outside it, and raw requests from
that user. The users and the group are written into the sandbox's /etc."""

import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sandbox  # noqa: E402

sandbox.enter()

DENIED = ("quellor: permission denied: only root and members of the group quellor may use "
          "quellorservice (add yourself with: sudo usermod -aG quellor $USER, then log in again)\n")
STATUS = "Disconnected\nKill switch: off\n"

MEMBER, PRIMARY, OUTSIDER = 4001, 4002, 4003
GROUP_ID = 4990
PASSWD = {MEMBER: ("member", MEMBER), PRIMARY: ("primary", GROUP_ID), OUTSIDER: ("outsider", OUTSIDER)}

# One request on its own connection: argv method, path, Authorization value
# (empty: none); prints [status, body].
RAW_REQUEST = """
import http.client, json, sys
c = http.client.HTTPConnection("127.0.0.1", 3747, timeout=30)
c.request(sys.argv[1], sys.argv[2], headers={"Authorization": sys.argv[3]} if sys.argv[3] else {})
r = c.getresponse()
print(json.dumps([r.status, r.read().decode()]))
"""

# Hostile requests on raw sockets; argv: the request's kind, then its size.
# Prints the answers' status codes (0: none came, the connection was reset).
HOSTILE = r"""
import json, select, socket, sys, time

def connect():
    return socket.create_connection(("127.0.0.1", 3747), timeout=30)

def status(s):
    got = b""
    try:
        while b"\r\n" not in got:
            piece = s.recv(4096)
            if not piece:
                break
            got += piece
    except OSError:
        pass
    return int(got.split(b" ")[1]) if got.startswith(b"HTTP/1.1 ") else 0

def send(s, data):
    try:
        s.sendall(data)
    except OSError:
        pass  # answered and closed before the rest

def closed(s):
    try:
        while s.recv(65536):
            pass
        return True
    except OSError:
        return True

kind, size = sys.argv[1], int(sys.argv[2])
head = b"PUT /connect HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\n"
if kind == "trailer-field":
    s = connect()
    send(s, head + b"X-Trail: " + b"t" * size + b"\r\n\r\n")
    print(json.dumps([status(s)]))
elif kind == "trailer-fields":
    s = connect()
    send(s, head + b"".join(b"t%d: v\r\n" % i for i in range(size)) + b"\r\n")
    print(json.dumps([status(s)]))
elif kind == "slow-body":
    # The head only: the answer must come without the body.
    s = connect()
    send(s, b"PUT /connect HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % size)
    print(json.dumps([status(s), closed(s)]))
elif kind == "load":
    # `size` connections that each send a head and a body of 1,000,000
    # bytes, a piece on each in turn, and keep them open.
    sockets = [connect() for _ in range(size)]
    for s in sockets:
        send(s, b"PUT /auth HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n")
        s.setblocking(False)
    piece = b"x" * 16384
    left = {s: 1000000 for s in sockets}
    deadline = time.monotonic() + 20
    while left and time.monotonic() < deadline:
        for s in list(left):
            try:
                left[s] -= s.send(piece[:left[s]])
            except BlockingIOError:
                continue
            except OSError:
                left[s] = 0
            if left[s] <= 0:
                del left[s]
    print(json.dumps([len(sockets)]))
"""


class AccessTest(unittest.TestCase):
    def setUp(self):
        self.sb = sandbox.Sandbox()
        self.write_users(["member"])
        self.sb.stub("nmcli")  # GET /connect asks it; nothing is up
        self.sb.start_service()

    def tearDown(self):
        self.sb.close()

    def write_users(self, supplementary):
        """The three users and their own groups, after the host's entries,
        and the group quellor with `supplementary` as its listed members."""
        with open("/etc/passwd") as f:
            passwd = f.read()
        with open("/etc/group") as f:
            groups = [line for line in f.read().splitlines() if not line.startswith("quellor:")]
        for uid, (name, gid) in PASSWD.items():
            passwd += "%s:x:%d:%d::/nonexistent:/usr/sbin/nologin\n" % (name, uid, gid)
        groups += ["member:x:%d:" % MEMBER, "outsider:x:%d:" % OUTSIDER,
                   "quellor:x:%d:%s" % (GROUP_ID, ",".join(supplementary))]
        self.sb.write_file("/etc/passwd", passwd)
        self.sb.write_file("/etc/group", "\n".join(groups) + "\n")

    def as_user(self, uid, argv, groups=None):
        """`argv` as `uid` with the groups the database gives it, as after a
        login, or with the group ids `groups`; root runs it as it is."""
        if uid != 0:
            given = "--init-groups" if groups is None else "--groups=" + ",".join(map(str, groups))
            argv = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % PASSWD[uid][1], given, "--"] + argv
        return subprocess.run(argv, env=self.sb.service_env(), capture_output=True, text=True,
                              timeout=60, cwd="/")

    def client(self, uid, args):
        return self.as_user(uid, [sandbox.binary("quellor")] + args)

    def raw(self, uid, method, path, token=True):
        header = "Token " + self.sb.token() if token else ""
        r = self.as_user(uid, [sys.executable, "-c", RAW_REQUEST, method, path, header])
        self.assertEqual(r.returncode, 0, r.stderr)
        return tuple(json.loads(r.stdout))

    def log_lines(self):
        return self.sb.service_stdout().splitlines()

    def test_root_and_members_are_served(self):
        for uid in (0, MEMBER, PRIMARY):
            with self.subTest(uid=uid):
                r = self.client(uid, ["status"])
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, STATUS, ""))
        # The report is gathered as root for a member.
        r = self.client(MEMBER, ["report", "--stdout"])
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertIn("\n== NetworkManager: devices ==\n$ nmcli device status\n", r.stdout)

    def test_an_outsider_gets_one_line_and_nothing_runs(self):
        self.sb.clear_calls()
        for args in (["status"], ["disconnect"], ["logout"], ["report", "--stdout"]):
            with self.subTest(args=args):
                before = len(self.log_lines())
                r = self.client(OUTSIDER, args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (1, DENIED, ""))
                new = self.log_lines()[before:]
                self.assertEqual(len(new), 1, new)
                self.assertIn(" | 403 | ", new[0])
                self.assertTrue(new[0].endswith(" | uid 4003 (outsider) is not in the group quellor"), new[0])
        self.assertEqual(self.sb.calls(), [])

        # Before the token check on every route; undefined paths stay 404.
        denied = (403, '{"status":"Permission denied"}')
        self.assertEqual(self.raw(OUTSIDER, "GET", "/auth", token=False), denied)
        self.assertEqual(self.raw(OUTSIDER, "PUT", "/connect"), denied)
        self.assertEqual(self.raw(OUTSIDER, "GET", "/report"), denied)
        self.assertEqual(self.raw(OUTSIDER, "DELETE", "/settings/killswitch/off"), (404, "404 page not found"))
        self.assertEqual(self.raw(OUTSIDER, "GET", "/nowhere", token=False), (404, "404 page not found"))
        self.assertEqual(self.sb.calls(), [])
        self.assertNotIn("Auth Token", self.sb.service_stdout())

    def test_joining_the_group_counts_from_the_next_connection(self):
        self.assertEqual(self.client(OUTSIDER, ["status"]).returncode, 1)
        self.write_users(["member", "outsider"])
        r = self.client(OUTSIDER, ["status"])  # no restart, no new login
        self.assertEqual((r.returncode, r.stdout), (0, STATUS))
        # The database decides, not the groups the process was given.
        self.write_users(["member"])
        r = self.as_user(OUTSIDER, [sandbox.binary("quellor"), "status"], groups=[GROUP_ID])
        self.assertEqual((r.returncode, r.stdout), (1, DENIED))

    def hostile(self, uid, kind, size):
        r = self.as_user(uid, [sys.executable, "-c", HOSTILE, kind, str(size)])
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def peak_rss_kib(self):
        with open("/proc/%d/status" % self.sb.service.pid) as f:
            return int(next(line for line in f if line.startswith("VmHWM:")).split()[1])

    def test_no_request_ends_or_swells_the_service(self):
        # A member's request over a limit gets its 4xx; an outsider's is
        # answered 403 on its head, whatever its body would have been.
        rows = [(0, "trailer-field", 65536, [431]),
                (MEMBER, "trailer-fields", 200000, [431]),
                (OUTSIDER, "trailer-field", 65536, [403]),
                (OUTSIDER, "trailer-fields", 200000, [403]),
                (OUTSIDER, "slow-body", 1000000, [403, True])]
        for uid, kind, size, want in rows:
            with self.subTest(uid=uid, kind=kind):
                self.assertEqual(self.hostile(uid, kind, size), want)
                self.assertIsNone(self.sb.service.poll(), self.sb.service_stderr())
        # Outsiders sending bodies on many connections at once cost no more
        # than their heads.
        self.assertEqual(self.hostile(OUTSIDER, "load", 200), [200])
        # Under the sanitizers their shadow memory dwarfs the service's own.
        if os.environ.get("QUELLOR_SANITIZED") != "1":
            self.assertLessEqual(self.peak_rss_kib(), 32 * 1024)
        r = self.client(MEMBER, ["status"])
        self.assertEqual((r.returncode, r.stdout), (0, STATUS))
        self.assertNotIn("fault", self.sb.service_stderr())


if __name__ == "__main__":
    unittest.main()
