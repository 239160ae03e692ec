"""quellor and quellorservice against real NetworkManager and real VPN
servers, driven the way a user drives them."""

import os
import stat
import time
import unittest

import product as P
import sandbox as S
from realnet import SandboxCase, routes, tun_devices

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

    def connect(self, server, protocol):
        res = self.sb.quellor("connect", server, protocol)
        self.assertEqual(res.returncode, 0, res.stderr)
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
                out = self.connect(server, protocol)
                self.assertIn("Success! Quellor Connected", out)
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
                out = self.connect(server, protocol)
                self.assertLess(time.time() - started, limit)
                self.assertIn("Error:", out)
                self.assertNotIn("Success!", out)
                # A failed relay connection keeps its relay until the user
                # disconnects (or connects again).
                self.disconnect()
                self.assertNothingLeft()
                self.sb.set_vpn_account(S.VPN_USER, S.VPN_PASSWORD)

    def test_disconnect_with_nothing_up(self):
        out = self.disconnect()
        self.assertIn("Error:", out)
        self.assertNotIn("Success!", out)
        self.assertNothingLeft()

    def test_pptp_profile_is_accepted(self):
        # This kernel has no PPP, so activation fails; the profile must still
        # be one NetworkManager loads.
        self.connect("Amsterdam", "pptp")
        self.assertProfileSecure()
        show = self.sb.client(["nmcli", "-g", "vpn.service-type,vpn.data", "connection",
                               "show", "Quellor"])
        self.assertIn("org.freedesktop.NetworkManager.pptp", show.stdout)
        self.assertIn("gateway = " + S.LOCATION_ADDR, show.stdout)
        self.disconnect()
        self.assertNothingLeft()


if __name__ == "__main__":
    unittest.main()
