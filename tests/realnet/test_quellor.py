"""quellor and quellorservice against real NetworkManager and real VPN
servers, driven the way a user drives them."""

import json
import os
import re
import stat
import time
import unittest

import product as P
import sandbox as S
from realnet import BASE_ROUTES, TUNNEL_DEVICE, ProductCase, routes, tun_devices

PROFILE = "/etc/NetworkManager/system-connections/Quellor"

# Runs a Python program as a user and group of the client side (root: as is).
USERS = {
    "root": ["/usr/bin/python3", "-c"],
    # carries no tunnel
    "nobody": ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3", "-c"],
    # NetworkManager's OpenVPN, once the tunnel is open
    "nm-openvpn": ["setpriv", "--reuid=nm-openvpn", "--regid=nm-openvpn", "--clear-groups",
                   "/usr/bin/python3", "-c"],
}
AS_NOBODY = USERS["nobody"]
# A process of that user's that takes the relay's name.
NAMESAKE = r"""
import ctypes, time
ctypes.CDLL(None).prctl(15, b"quellor_scintra", 0, 0, 0)
print("named", flush=True)
time.sleep(3600)
"""
# Tries to take the relay's port and to connect to it; prints what came of each.
PORT_PROBE = r"""
import errno, socket
def outcome(step):
    try:
        step()
        return "ok"
    except OSError as e:
        return errno.errorcode.get(e.errno, str(e))
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
print("bind", outcome(lambda: (s.bind(("127.0.0.1", %d)), s.listen())))
c = socket.socket()
c.settimeout(5)
print("connect", outcome(lambda: c.connect(("127.0.0.1", %d))))
""" % (S.SCINTRA_PORT, S.SCINTRA_PORT)


# An address of the server side for a location whose server answers nothing.
SILENT_ADDR = "198.18.1.2"


class QuellorTest(ProductCase):
    def tearDown(self):
        self.sb.set_vpn_account(S.VPN_USER, S.VPN_PASSWORD)
        self.assertNotIn(S.VPN_PASSWORD, self.sb.log("quellorservice"),
                         "the service printed the password")
        self.cleanUp()

    def cleanUp(self):
        # A failed test must not leave its connection to the next one.
        if not self.leftovers():
            return
        self.sb.quellor("disconnect")
        time.sleep(2)
        keep = [pid for pid, name in self.sb.processes(side="client")
                if name in {"dbus-daemon", "NetworkManager", "quellorservice"}]
        self.sb.kill_strays(keep=keep + [pid for pid, _ in self.sb.processes(side="server")])
        for route in routes(self.sb):
            if route not in BASE_ROUTES:
                self.sb.client(["ip", "route", "del"] + route.split(" proto")[0].split(),
                               check=False)

    def connect(self, server, protocol, ok=True):
        res = self.sb.quellor("connect", server, protocol)
        if ok:
            self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
            self.assertIn("Success! Quellor Connected", res.stdout)
        else:
            self.assertEqual(res.returncode, 1, res.stdout + res.stderr)
            self.assertIn("Error:", res.stdout)
            self.assertNotIn("Success!", res.stdout)
        return res.stdout

    def disconnect(self):
        return self.sb.quellor("disconnect").stdout

    def status(self):
        """(the plain line, the --json object); both must end with status 0."""
        plain = self.sb.quellor("status")
        self.assertEqual((plain.returncode, plain.stderr), (0, ""), plain.stdout)
        js = self.sb.quellor("status", "--json")
        self.assertEqual((js.returncode, js.stderr), (0, ""), js.stdout)
        return plain.stdout, json.loads(js.stdout)

    def assertDisconnected(self):
        plain, state = self.status()
        self.assertEqual(plain, "Disconnected\nKill switch: off\n")
        self.assertEqual(state, {"state": "disconnected", "server": "", "hostname": "",
                                 "protocol": "", "since": "", "interface": "", "addresses": [],
                                 "dns": [], "killswitch": False, "blocking": False, "lan": "block",
                                 "wanted": False,
                                 "target": {"state": "disconnected", "server": "", "hostname": "",
                                            "protocol": ""},
                                 "attempt": 0, "failure": "", "failureDetail": "", "retry": "",
                                 "firewall": {"owned": False, "persistent": False, "backstop": False},
                                 "health": {"lastHeard": -1, "roundTrip": -1},
                        "autoconnect": False, "next": {"server": "", "protocol": ""},
                        "lockdown": False, "paused": {"until": ""}, "chosendns": [], "resolver": "",
                        "split": {"programs": [], "subnets": []}})

    def assertConnectedTo(self, server, protocol, tunnel_server):
        """status matches NetworkManager's state: the tunnel's device and
        its address inside the tunnel's network."""
        loc = next(l for l in P.LOCATIONS if l["Name"] == server)
        plain, state = self.status()
        self.assertEqual(state["state"], "connected")
        self.assertEqual((state["server"], state["hostname"], state["protocol"]),
                         (server, loc["Hostname"], protocol))
        self.assertRegex(state["since"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertIn(state["interface"], tun_devices(self.sb))
        self.assertEqual(len(state["addresses"]), 1, state)
        # The name server the VPN pushed, as NetworkManager has it.
        self.assertEqual(len(state["dns"]), 1, state)
        self.assertTrue(state["wanted"], state)
        address = state["addresses"][0]
        inside = tunnel_server.rsplit(".", 1)[0] + "."
        self.assertTrue(address.startswith(inside), address)
        shown = self.sb.client(["ip", "-o", "-4", "address", "show", "dev",
                                state["interface"]]).stdout
        self.assertIn("inet " + address + " ", shown)
        # This sandbox's NetworkManager runs with dns=none: the host's
        # resolver is somebody else's, and the status says so.
        self.assertEqual(state["resolver"], "outside", state)
        self.assertRegex(plain, r"^Connected to %s \(%s\) over %s since \d\d:\d\d:\d\d, "
                                r"tunnel address %s\nKill switch: off\n"
                                r"DNS: managed outside NetworkManager; queries may not use the VPN's name servers\n$"
                                % (server, re.escape(loc["Hostname"]), protocol,
                                   re.escape(address.split("/")[0])))

    def assertProfileSecure(self):
        st = os.stat(self.sb.client_file(PROFILE))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
        self.assertEqual(st.st_uid, 0)

    def test_login_and_server_list(self):
        out = self.sb.quellor("server", "list").stdout
        for loc in P.LOCATIONS:
            self.assertIn(loc["Name"], out)

    def test_round_trips_mark_the_dead_server_and_pick_the_fastest(self):
        out = self.sb.quellor("server", "list", "--latency", "--sort", "latency").stdout
        lines = out.splitlines()
        self.assertEqual(lines[0], "Quellor Servers")
        for line, name in zip(lines[1:4], ("Amsterdam", "Frankfurt", "Montreal")):
            self.assertRegex(line, r" %s \d+ ms$" % name)
        self.assertEqual(lines[4], "no-osl.vpn.quellor.example Oslo no answer")
        res = self.sb.quellor("server", "set", "Oslo")
        self.assertRegex(res.stdout, r"^Warning: Oslo \(%s\) did not answer \d+ s ago\nSuccess: Oslo set"
                         % re.escape(S.DEAD_ADDR))
        # The three answer from one address: equal, so the first in the list.
        res = self.sb.quellor("connect", "--fastest", "openvpn160")
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        self.assertRegex(res.stdout, r"^Fastest: Amsterdam \(\d+ ms\)\nSuccess! Quellor Connected")
        self.assertConnectedTo("Amsterdam", "openvpn160", S.UDP_TUNNEL_SERVER)
        res = self.sb.quellor("connect", "--fastest", "Oslo")
        self.assertNotEqual(res.returncode, 0)
        self.assertIn("--fastest picks the server itself", res.stdout)
        self.assertIn("Success! Quellor Disconnected", self.disconnect())

    def test_fastest_passes_over_a_location_whose_server_went_silent(self):
        # Amsterdam moves to an address of its own, whose echoes the server
        # side then drops: the fastest is the next in the list.
        moved = [dict(loc, IP=SILENT_ADDR) if loc["Name"] == "Amsterdam" else loc for loc in P.LOCATIONS]
        settings = P.account_settings()
        settings["Vpn"]["Locations"] = moved
        self.sb.server(["ip", "addr", "add", SILENT_ADDR + "/32", "dev", "lo"])
        self.sb.server(["nft", "add", "table", "ip", "silence"])
        self.sb.server(["nft", "add", "chain", "ip", "silence", "input",
                        "{ type filter hook input priority filter; policy accept; }"])
        self.sb.server(["nft", "add", "rule", "ip", "silence", "input", "ip", "daddr", SILENT_ADDR, "drop"])
        try:
            self.sb.set_account(S.VPN_USER, settings)
            self.assertEqual(self.sb.quellor("refresh").returncode, 0)
            res = self.sb.quellor("connect", "--fastest", "openvpn160")
            self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
            self.assertRegex(res.stdout, r"^Fastest: Frankfurt \(\d+ ms\)\n")
            self.assertIn("Success! Quellor Disconnected", self.disconnect())
        finally:
            self.sb.set_account(S.VPN_USER, P.account_settings())
            self.sb.quellor("refresh")
            self.sb.server(["nft", "delete", "table", "ip", "silence"], check=False)
            self.sb.server(["ip", "addr", "del", SILENT_ADDR + "/32", "dev", "lo"], check=False)

    def test_connect_ping_disconnect(self):
        relay_route = "%s via %s dev veth0" % (S.LOCATION_ADDR, S.GATEWAY_ADDR)
        cases = [
            ("Amsterdam", "openvpn160", S.UDP_TUNNEL_SERVER),
            ("Frankfurt", "openvpn256", S.TCP_TUNNEL_SERVER),
            ("Montreal", "scintra", S.RELAY_TUNNEL_SERVER),
        ]
        self.assertDisconnected()
        for server, protocol, tunnel_server in cases:
            with self.subTest(protocol):
                self.connect(server, protocol)
                self.assertConnectedTo(server, protocol, tunnel_server)
                self.assertProfileSecure()
                self.assertTrue(tun_devices(self.sb))
                self.assertPings(tunnel_server)
                # Everything else leaves through the tunnel too.
                got = self.sb.client(["ip", "route", "get", "198.18.200.1"]).stdout
                self.assertIn("dev " + TUNNEL_DEVICE, got)
                names = [n for _, n in self.sb.processes(side="client")]
                if protocol == "scintra":
                    self.assertIn("quellor_scintra", names)
                    self.assertIn(relay_route, [r.split(" proto")[0] for r in routes(self.sb)])
                    self.assertFalse([r for r in routes(self.sb) if r.startswith("127.0.0.1")])
                else:
                    self.assertNotIn("quellor_scintra", names)
                self.assertIn("Success! Quellor Disconnected", self.disconnect())
                self.assertNothingLeft()
                self.assertDisconnected()

    def test_outsiders_can_neither_end_nor_reach_nor_take_the_relay(self):
        namesake = self.sb.daemon("namesake", AS_NOBODY + [NAMESAKE])
        self.addCleanup(self.sb.stop_daemon, namesake)
        self.sb.wait_for("the namesake", lambda: "named" in self.sb.log("namesake"))

        def probe(user):
            return self.sb.client(USERS[user] + [PORT_PROBE]).stdout

        # The service holds the port from its start; nobody can bind it,
        # with SO_REUSEADDR or without.
        self.assertEqual(probe("nobody"), "bind EADDRINUSE\nconnect ECONNREFUSED\n")
        self.connect("Montreal", "scintra")
        self.assertPings(S.RELAY_TUNNEL_SERVER)
        # The relay listens for the users that carry the tunnel only: root,
        # and the user OpenVPN switches to (its reconnects are that user's).
        # Another user's connection is reset before the relay sees it.
        self.assertEqual(probe("nobody"), "bind EADDRINUSE\nconnect ECONNREFUSED\n")
        self.assertEqual(probe("root"), "bind EADDRINUSE\nconnect ok\n")
        self.assertEqual(probe("nm-openvpn"), "bind EADDRINUSE\nconnect ok\n")

        # A relay left by an earlier run of the service (a restart keeps
        # it) is recognised by its pid file and ended; the next connect
        # binds the port again.
        def relays():
            return [pid for pid, name in self.sb.processes(side="client")
                    if name == "quellor_scintra" and pid != namesake.pid]
        [left] = relays()
        self.sb.stop_service()
        self.sb.start_service()
        self.assertEqual(relays(), [left])
        self.assertIn("Success! Quellor Disconnected", self.disconnect())
        self.assertEqual(relays(), [])
        self.connect("Montreal", "scintra")
        self.assertPings(S.RELAY_TUNNEL_SERVER)
        self.assertNotIn(left, relays())
        self.assertEqual(len(relays()), 1)
        self.assertEqual(probe("nobody"), "bind EADDRINUSE\nconnect ECONNREFUSED\n")
        self.assertIn("Success! Quellor Disconnected", self.disconnect())
        self.assertEqual(probe("nobody"), "bind EADDRINUSE\nconnect ECONNREFUSED\n")
        # The service ended its own relay only.
        names = [n for _, n in self.sb.processes(side="client")]
        self.assertEqual(names.count("quellor_scintra"), 1, names)
        self.assertIsNone(namesake.poll())
        with open("/proc/%d/comm" % namesake.pid) as f:
            self.assertEqual(f.read().strip(), "quellor_scintra")
        self.sb.stop_daemon(namesake)
        self.assertNothingLeft()

    def test_install_answers_once_networkmanager_holds_the_new_profile(self):
        # Each choice writes a profile with a fresh UUID; the moment the
        # install call has answered, NetworkManager must already hold that
        # one, not the one before it.
        for protocol, port, tcp in (("openvpn256", "443", "yes"), ("openvpn160", "1194", "no"),
                                    ("openvpn256", "443", "yes")):
            with self.subTest(protocol):
                res = self.sb.quellor("protocol", "set", protocol)
                self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
                held = self.sb.client(["nmcli", "-g", "connection.uuid,vpn.data", "connection",
                                       "show", "id", "Quellor"]).stdout
                with open(self.sb.client_file(PROFILE)) as f:
                    written = re.search(r"^uuid=(\S+)$", f.read(), re.M).group(1)
                self.assertEqual(held.splitlines()[0], written, held)
                self.assertIn("port = %s," % port, held)
                self.assertIn("proto-tcp = %s," % tcp, held)

    def test_mistyped_server_while_connected_leaves_the_tunnel_up(self):
        self.connect("Amsterdam", "openvpn160")
        res = self.sb.quellor("connect", "Frankfrut", "openvpn256")
        self.assertEqual((res.returncode, res.stdout),
                         (1, 'Error: no server named "Frankfrut". Did you mean "Frankfurt"?\n'))
        self.assertConnectedTo("Amsterdam", "openvpn160", S.UDP_TUNNEL_SERVER)
        self.assertPings(S.UDP_TUNNEL_SERVER)
        self.assertIn("Success! Quellor Disconnected", self.disconnect())
        self.assertNothingLeft()

    def test_tunnel_servers_answer_only_through_the_tunnel(self):
        res = self.sb.client(["ping", "-c", "1", "-W", "1", S.UDP_TUNNEL_SERVER], check=False)
        self.assertNotEqual(res.returncode, 0, res.stdout)

    def test_connect_failures(self):
        # A wrong VPN password is refused by the VPN server; a location whose
        # server is down fails after the profile's time limit.
        # Each prints NetworkManager's reason after what could not be done,
        # then that the service keeps trying.
        cases = [
            ("wrong password", "Amsterdam", "openvpn160", "not-the-password", 10,
             "Connection activation failed: No valid secrets"),
            ("server down", "Oslo", "openvpn160", S.VPN_PASSWORD, 25,
             "Connection activation failed: "),
            ("server down, relay", "Oslo", "scintra", S.VPN_PASSWORD, 25,
             "Connection activation failed: "),
        ]
        for name, server, protocol, accepted, limit, reason in cases:
            with self.subTest(name):
                self.sb.set_vpn_account(S.VPN_USER, accepted)
                started = time.time()
                out = self.connect(server, protocol, ok=False)
                self.assertLess(time.time() - started, limit)
                self.assertTrue(out.startswith("Error: could not connect to %s over %s: %s"
                                               % (server, protocol, reason)), out)
                # The second line says the service goes on trying, and how
                # to stop it.
                lines = out.splitlines()
                self.assertEqual(len(lines), 2, out)
                self.assertRegex(lines[1], r'^The service keeps trying \(attempt 2 at \d\d:\d\d:\d\d\); '
                                           r'"quellor disconnect" stops it\.$')
                # A failed relay connection keeps its relay until the user
                # disconnects (or connects again).
                self.disconnect()
                self.assertNothingLeft()
                self.sb.set_vpn_account(S.VPN_USER, S.VPN_PASSWORD)

    def test_disconnect_with_nothing_up(self):
        res = self.sb.quellor("disconnect")
        self.assertEqual((res.returncode, res.stdout), (0, "Not connected\n"))
        self.assertNothingLeft()
        self.assertDisconnected()

    def test_pptp_profile_is_accepted(self):
        # This host has no pptp plugin (nor PPP), so activation fails; the
        # profile must still be one NetworkManager loads.
        out = self.connect("Amsterdam", "pptp", ok=False)
        self.assertProfileSecure()
        show = self.sb.client(["nmcli", "-g", "vpn.service-type,vpn.data", "connection",
                               "show", "Quellor"])
        self.assertIn("org.freedesktop.NetworkManager.pptp", show.stdout)
        self.assertIn("gateway = " + S.LOCATION_ADDR, show.stdout)
        if not os.path.exists("/usr/lib/NetworkManager/VPN/nm-pptp-service.name"):
            # No retry mends a missing plugin: the service says so and stops
            # after at most 3 attempts, the target kept.
            lines = out.splitlines()
            self.assertTrue(lines[0].startswith("Error: could not connect to Amsterdam over pptp: "), out)
            self.assertIn("was not installed", lines[0])
            self.assertRegex(lines[1], r'^The service keeps trying \(attempt 2 at \d\d:\d\d:\d\d\); '
                                       r'"quellor disconnect" stops it\.$')
            deadline = time.time() + 15
            while True:
                state = json.loads(self.sb.quellor("status", "--json").stdout)
                if state["state"] == "failed" or time.time() > deadline:
                    break
                time.sleep(0.2)
            self.assertEqual(state["state"], "failed", state)
            self.assertLessEqual(state["attempt"], 3, state)
            self.assertEqual(state["target"]["state"], "connected", state)
            self.assertIn("Failed: the pptp plugin of NetworkManager is not installed",
                          self.sb.quellor("status").stdout)
        self.disconnect()
        self.assertNothingLeft()

    def test_protocol_switches_all_succeed(self):
        # Each connect replaces the tunnel before: host routes and the
        # relay left by the one before never make the next fail.
        cases = [("Amsterdam", "openvpn160", S.UDP_TUNNEL_SERVER),
                 ("Montreal", "scintra", S.RELAY_TUNNEL_SERVER),
                 ("Amsterdam", "openvpn160", S.UDP_TUNNEL_SERVER),
                 ("Montreal", "scintra", S.RELAY_TUNNEL_SERVER),
                 ("Amsterdam", "openvpn160", S.UDP_TUNNEL_SERVER)]
        for server, protocol, tunnel_server in cases:
            self.connect(server, protocol)
            self.assertPings(tunnel_server)
        self.disconnect()
        self.assertNothingLeft()


if __name__ == "__main__":
    unittest.main()
