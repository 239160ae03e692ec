"""quellor and quellorservice against real NetworkManager and real VPN
servers, driven the way a user drives them."""

import os
import stat
import time
import unittest

import product as P
import sandbox as S
from realnet import BASE_ROUTES, SandboxCase, routes, tun_devices

PROFILE = "/etc/NetworkManager/system-connections/Quellor"


class QuellorTest(SandboxCase):
    sandbox_class = P.ProductSandbox
    keep = {"quellorservice"}

    @classmethod
    def setUpClass(cls):
        missing = P.missing_binaries()
        if missing:
            raise RuntimeError("build first: %s missing in %s/bin" % (missing, P.BUILD_DIR))
        super().setUpClass()
        cls.sb.start_service()
        login = cls.sb.quellor("login", S.VPN_USER, S.VPN_PASSWORD)
        if "Login result: Authorized" not in login.stdout:
            cls.tearDownClass()
            raise RuntimeError("login failed:\n" + login.stdout + login.stderr)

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

    def assertProfileSecure(self):
        st = os.stat(self.sb.client_file(PROFILE))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
        self.assertEqual(st.st_uid, 0)

    def test_login_and_server_list(self):
        out = self.sb.quellor("server", "list").stdout
        for loc in P.LOCATIONS:
            self.assertIn(loc["Name"], out)

    def test_connect_ping_disconnect(self):
        relay_route = "%s via %s dev veth0" % (S.LOCATION_ADDR, S.GATEWAY_ADDR)
        cases = [
            ("Amsterdam", "openvpn160", S.UDP_TUNNEL_SERVER),
            ("Frankfurt", "openvpn256", S.TCP_TUNNEL_SERVER),
            ("Montreal", "scintra", S.RELAY_TUNNEL_SERVER),
        ]
        for server, protocol, tunnel_server in cases:
            with self.subTest(protocol):
                self.connect(server, protocol)
                self.assertProfileSecure()
                self.assertTrue(tun_devices(self.sb))
                self.assertPings(tunnel_server)
                # Everything else leaves through the tunnel too.
                got = self.sb.client(["ip", "route", "get", "198.18.200.1"]).stdout
                self.assertIn("dev tun", got)
                names = [n for _, n in self.sb.processes(side="client")]
                if protocol == "scintra":
                    self.assertIn("quellor_scintra", names)
                    self.assertIn(relay_route, [r.split(" proto")[0] for r in routes(self.sb)])
                    self.assertFalse([r for r in routes(self.sb) if r.startswith("127.0.0.1")])
                else:
                    self.assertNotIn("quellor_scintra", names)
                self.assertIn("Success! Quellor Disconnected", self.disconnect())
                self.assertNothingLeft()

    def test_connect_failures(self):
        # A wrong VPN password is refused by the VPN server; a location whose
        # server is down fails after the profile's time limit.
        cases = [
            ("wrong password", "Amsterdam", "openvpn160", "not-the-password", 10),
            ("server down", "Oslo", "openvpn160", S.VPN_PASSWORD, 25),
            ("server down, relay", "Oslo", "scintra", S.VPN_PASSWORD, 25),
        ]
        for name, server, protocol, accepted, limit in cases:
            with self.subTest(name):
                self.sb.set_vpn_account(S.VPN_USER, accepted)
                started = time.time()
                self.connect(server, protocol, ok=False)
                self.assertLess(time.time() - started, limit)
                # A failed relay connection keeps its relay until the user
                # disconnects (or connects again).
                self.disconnect()
                self.assertNothingLeft()
                self.sb.set_vpn_account(S.VPN_USER, S.VPN_PASSWORD)

    def test_disconnect_with_nothing_up(self):
        # The service's refusal comes back as the answer text.
        self.assertIn("400: Server disconnect request failed", self.disconnect())
        self.assertNothingLeft()

    def test_pptp_profile_is_accepted(self):
        # This kernel has no PPP, so activation fails; the profile must still
        # be one NetworkManager loads.
        self.connect("Amsterdam", "pptp", ok=False)
        self.assertProfileSecure()
        show = self.sb.client(["nmcli", "-g", "vpn.service-type,vpn.data", "connection",
                               "show", "Quellor"])
        self.assertIn("org.freedesktop.NetworkManager.pptp", show.stdout)
        self.assertIn("gateway = " + S.LOCATION_ADDR, show.stdout)
        self.disconnect()
        self.assertNothingLeft()


if __name__ == "__main__":
    unittest.main()
