"""The real quellorservice against host tools that hang, fail or flood:
nothing waits on a tool beyond its time limit, a disconnect or logout ends
a connect in progress, requests queued behind a hung tool take nothing the
other routes need, a scintra connect without its host route fails, a
tool's output is kept only in part, and a relay left behind by a tool is
reaped when it ends. Each case checks what happened (answers, tool runs,
processes left), not how long it took."""

import http.client
import json
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sandbox  # noqa: E402

sandbox.enter()

AMSTERDAM = {"Hostname": "ams.quellor.example", "IP": "203.0.113.7", "Name": "Amsterdam"}
ACCOUNT = {"UserId": "ann", "Vpn": {"Locations": [AMSTERDAM], "Protocols": ["pptp", "openvpn-256"]}}
ROUTES = "default via 192.0.2.1 dev eth0 proto dhcp\n"
SCRIPT = "/usr/sbin/quellor_scintra.sh"

UP = ("nmcli", ["connection", "up", "id", "Quellor"])
DOWN = ("nmcli", ["connection", "down", "id", "Quellor"])
ROUTE_SHOW = ("ip", ["route", "show"])
ROUTE_ADD = ("ip", ["route", "replace", "203.0.113.7/32", "via", "192.0.2.1", "dev", "eth0"])
ROUTE_DEL = ("ip", ["route", "del", "203.0.113.7/32"])
START = ("quellor_scintra.sh", ["44194", "203.0.113.7", "443"])

# The service's time limit for nmcli down.
DOWN_LIMIT = "10 s"


def status(text, **more):
    return json.dumps(dict(more, status=text), separators=(",", ":"), sort_keys=True)


def tool_failed(text, error, stdout="", stderr="", reason=None):
    more = {"reason": reason} if reason else {}
    return status(text, error=error, stdout=stdout, stderr=stderr, **more)


def wait_until(condition, patience=30):
    """Waits for `condition` to hold, at most `patience` seconds."""
    end = time.monotonic() + patience
    while not condition():
        if time.monotonic() > end:
            return False
        time.sleep(0.02)
    return True


class Pending:
    """A request sent on its own connection whose answer is read by a
    thread of its own."""

    def __init__(self, sb, method, path):
        self.conn = http.client.HTTPConnection("127.0.0.1", 3747, timeout=120)
        self.conn.request(method, path, headers={"Authorization": "Token " + sb.token()})
        self.answer = None
        self.thread = threading.Thread(target=self._read)
        self.thread.start()

    def _read(self):
        r = self.conn.getresponse()
        self.answer = (r.status, r.read().decode())
        self.conn.close()

    def result(self):
        self.thread.join()
        return self.answer


class ToolsTest(unittest.TestCase):
    def setUp(self):
        self.sb = sb = sandbox.Sandbox()
        sb.write_os_release()
        sb.install_templates()
        sb.stub_host_tools(ROUTES)

    def tearDown(self):
        self.sb.close()

    def start(self, protocol, wrapper=()):
        self.sb.write_properties({"IP": "127.0.0.1", "Port": 3747, "Username": "ann", "Password": "Ann-Secret-123",
                                  "ServerHostname": "ams.quellor.example", "Protocol": protocol,
                                  "UserSettings": ACCOUNT})
        self.sb.start_service(wrapper=wrapper)

    def assert_nothing_hangs(self):
        """Every hung stub and the child in its process group have ended."""
        hung = self.sb.hung_pids()
        self.assertTrue(hung)
        for pids in hung:
            for pid in pids:
                self.assertTrue(wait_until(lambda: not sandbox.running(pid), 10), pids)

    # A connect whose tool hangs is ended by a disconnect or a logout,
    # which then takes the connection down.
    def test_disconnect_and_logout_end_a_hung_connect(self):
        cases = [
            # hung tool, protocol, request, its answer, connect's answer, tools run after the hung one
            ("nmcli up", ["connection", "up"], "openvpn256", "DELETE", "/connect",
             status("Quellor Disconnected"),
             tool_failed("Server connect request failed", "nmcli connection up: canceled"),
             [DOWN]),
            ("nmcli up", ["connection", "up"], "openvpn256", "DELETE", "/auth",
             status("Logout completed"),
             tool_failed("Server connect request failed", "nmcli connection up: canceled"),
             [DOWN]),
            ("relay start", [], "scintra", "DELETE", "/connect",
             status("Quellor Disconnected"),
             status("Scintra proxy start request failed"),
             [DOWN, ROUTE_DEL]),
        ]
        sb = self.sb
        for name, prefix, protocol, method, path, answer, connect_answer, after in cases:
            with self.subTest(name=name, path=path):
                sb.stop_service()
                sb.clear_script("nmcli")
                sb.clear_script("quellor_scintra.sh")
                if name == "relay start":
                    sb.script("quellor_scintra.sh", prefix, hang=True)
                    hung = START
                else:
                    sb.script("nmcli", prefix, hang=True)
                    hung = UP
                self.start(protocol)
                sb.clear_calls()
                open(os.path.join(sb.state, "hung.pids"), "w").close()

                connect = Pending(sb, "PUT", "/connect")
                self.assertTrue(wait_until(lambda: len(sb.hung_pids()) == 1))
                r = sb.request(method, path)
                self.assertEqual((r.status, r.body.decode()), (200, answer))
                self.assertEqual(connect.result(), (400, connect_answer))
                calls = sb.calls()
                self.assertEqual(calls[calls.index(hung) + 1:], after)
                self.assert_nothing_hangs()

    # Disconnects queued behind a hung nmcli down share its run and its
    # time limit, and hold none of the threads that serve the other routes.
    def test_flood_of_disconnects_behind_a_hung_down(self):
        sb = self.sb
        api = sb.start_account_api()
        api.answer("ann", status=200, body=json.dumps(ACCOUNT))
        sb.script("nmcli", ["connection", "down"], hang=True)
        self.start("openvpn256")

        first = Pending(sb, "DELETE", "/connect")
        self.assertTrue(wait_until(lambda: len(sb.hung_pids()) == 1))
        flood = [Pending(sb, "DELETE", "/connect") for _ in range(69)]

        # The other routes answer while every disconnect still waits.
        probes = [sb.request("GET", "/settings/servers"), sb.request("GET", "/auth"),
                  sb.request("POST", "/auth", body={"username": "ann", "password": "Ann-Secret-123"})]
        waiting = sum(1 for p in [first] + flood if p.answer is None)
        self.assertEqual([p.status for p in probes], [200, 200, 200])
        self.assertEqual(waiting, 70)

        timed_out = (400, tool_failed("Server disconnect request failed",
                                      "nmcli connection down: no answer in " + DOWN_LIMIT))
        answers = [p.result() for p in [first] + flood]
        self.assertEqual(answers, [timed_out] * 70)
        # One run for all that waited together: the tool pool holds 64, so
        # the rest make a second run at most (a third if sending was slow).
        self.assertLessEqual(sb.calls("nmcli").count(DOWN[1]), 3)
        self.assert_nothing_hangs()

        # And the next disconnect runs as usual.
        sb.clear_script("nmcli")
        r = sb.request("DELETE", "/connect")
        self.assertEqual((r.status, r.body.decode()), (200, status("Quellor Disconnected")))

    # Without a gateway, or when the host route is refused, the relay's own
    # traffic would route into the tunnel: the connect fails with the
    # reason and runs the disconnect sequence.
    def test_scintra_connect_without_gateway_or_host_route(self):
        cases = [
            ("no gateway", "default dev ppp0 scope link\n", 0, "",
             tool_failed("Server connect request failed", "Unable to detect gateway"),
             [START, ROUTE_SHOW, DOWN, ROUTE_DEL]),
            ("route refused", ROUTES, 2, "Error: Nexthop has invalid gateway.\n",
             tool_failed("Server connect request failed",
                         "Unable to add the host route to 203.0.113.7: exit status 2",
                         reason="Nexthop has invalid gateway.", stderr="Error: Nexthop has invalid gateway.\n"),
             [START, ROUTE_SHOW, UP, ROUTE_ADD, DOWN, ROUTE_DEL]),
        ]
        sb = self.sb
        self.start("scintra")
        for name, routes, add_exit, add_err, answer, calls in cases:
            with self.subTest(name=name):
                sb.clear_script("ip")
                sb.script("ip", ["route", "show"], stdout=routes)
                sb.script("ip", ["route", "replace"], exit=add_exit, stderr=add_err)
                sb.clear_calls()
                r = sb.request("PUT", "/connect")
                self.assertEqual((r.status, r.body.decode()), (400, answer))
                self.assertEqual(sb.calls(), calls)

    # A tool that floods its output: the answer carries the start of each
    # stream, marked as cut, and the service's memory stays small.
    def test_flood_of_tool_output(self):
        sb = self.sb
        flood = 64 << 20
        sb.script("nmcli", ["connection", "up"], exit=4, stdout="start of stdout\n",
                  stderr="start of stderr\n", repeat=flood)
        self.start("openvpn256")
        r = sb.request("PUT", "/connect")
        self.assertEqual(r.status, 400)
        body = r.json()
        self.assertEqual(body["error"], "exit status 4")
        kept = 64 << 10
        for stream in ("stdout", "stderr"):
            text = body[stream]
            self.assertTrue(text.startswith("start of " + stream + "\n"), text[:40])
            self.assertEqual(len(text.split("\n[output cut:")[0]), kept)
            self.assertTrue(text.endswith("\n[output cut: %d more bytes dropped]" % (flood + 16 - kept)),
                            text[-60:])
        with open("/proc/%d/status" % sb.service.pid) as f:
            peak = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
        self.assertLess(peak, 64 << 10, "peak RSS %d KiB" % peak)  # in KiB: 64 MiB

    # As the first process of a PID namespace (a container) the service
    # inherits the relay the start script leaves behind; once a disconnect
    # has ended it, by its PID, it must be reaped, not left as a zombie.
    # The real start script and relay, on the socket the service hands it.
    def test_relay_is_reaped_after_a_disconnect(self):
        sb = self.sb
        with open(os.path.join(sandbox.SOURCE_DIR, "packaging", "quellor_scintra.sh")) as f:
            sb.write_file(SCRIPT, f.read(), 0o755)
        # /proc as the service's PID namespace sees it, as in a container.
        self.start("scintra", wrapper=["unshare", "--pid", "--fork", "--kill-child", "--mount-proc"])
        self.assertTrue(wait_until(lambda: sandbox.children(sb.service.pid)))
        service = sandbox.children(sb.service.pid)[0][0]

        r = sb.request("PUT", "/connect")
        self.assertEqual(r.status, 200, r.body)
        # The relay, adopted by the service once the process that started
        # it in the background has ended (which may come just after the
        # relay wrote its pid file).
        self.assertTrue(wait_until(lambda: [state for _, state in sandbox.children(service)] == ["S"], 10),
                        sandbox.children(service))
        relays = sandbox.children(service)
        with open("/proc/%d/comm" % relays[0][0]) as f:
            self.assertEqual(f.read().strip(), "quellor_scintra")
        r = sb.request("DELETE", "/connect")
        self.assertEqual(r.status, 200, r.body)
        self.assertTrue(wait_until(lambda: sandbox.children(service) == [], 10),
                        sandbox.children(service))


if __name__ == "__main__":
    unittest.main()
