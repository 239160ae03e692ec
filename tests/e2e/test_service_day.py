"""A user's day against the real quellorservice: login, list, select each
protocol, connect, a restart of the service, disconnect, refresh, logout;
the properties file, the profile and the tool calls checked at each step."""

import json
import os
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sandbox  # noqa: E402

sandbox.enter()

PASSWORD = "Day-Secret-4711"
SCRIPT = "/usr/sbin/quellor_scintra.sh"
PROFILE = "/etc/NetworkManager/system-connections/Quellor"

AMSTERDAM = {"CountryCode": "NL", "Hostname": "ams.quellor.example", "IP": "203.0.113.7",
             "Latitude": 52.5, "Longitude": 4.75, "Name": "Amsterdam", "Protocols": ["pptp"],
             "Rank": 1, "Region": "Europe"}
NEW_YORK = {"CountryCode": "US", "Hostname": "nyc.quellor.example", "IP": "198.51.100.9",
            "Latitude": 40.5, "Longitude": -74, "Name": "New York", "Protocols": None,
            "Rank": 2, "Region": "America"}


def account(*locations):
    return {"Confirmed": True, "UserId": "u-1",
            "Vpn": {"AccountLevel": "pro", "Locations": list(locations),
                    "Protocols": ["pptp", "openvpn-160", "openvpn-256"]}}


def compact(value):
    return json.dumps(value, separators=(",", ":")).encode()


class DayTest(unittest.TestCase):
    def setUp(self):
        self.sb = sb = sandbox.Sandbox()
        sb.write_os_release()
        sb.install_templates()
        sb.stub_host_tools("default via 192.0.2.1 dev eth0 proto dhcp metric 100\n")
        self.api = sb.start_account_api()
        self.api.answer("ann", status=200, body=json.dumps(account(AMSTERDAM, NEW_YORK)))
        self.api.answer(status=401, body="{}")

    def tearDown(self):
        self.sb.close()

    def step(self, method, path, status, body=None, send=None):
        r = self.sb.request(method, path, body=send)
        self.assertEqual(r.status, status, (method, path, r.body))
        if body is not None:
            self.assertEqual(r.body, body if isinstance(body, bytes) else compact(body))
        return r

    def tool_calls(self):
        calls = self.sb.calls()
        self.sb.clear_calls()
        return [[tool] + argv if tool != "quellor_scintra.sh" else [SCRIPT] + argv
                for tool, argv in calls]

    def properties(self):
        mode = stat.S_IMODE(os.stat(sandbox.Sandbox.PROPERTIES).st_mode)
        self.assertEqual(mode, 0o600)
        return self.sb.read_properties()

    def test_a_day(self):
        sb = self.sb
        sb.start_service()
        # The relay's fixed port is kept out of the ephemeral ports.
        with open("/proc/sys/net/ipv4/ip_local_reserved_ports") as f:
            self.assertIn("44194", f.read().strip().split(","))

        # Login.
        self.step("GET", "/auth", 401, {"status": "Not authorized"})
        self.step("POST", "/auth", 200, {"status": "Authorized"},
                  send={"username": "ann", "password": PASSWORD})
        props = self.properties()
        self.assertEqual((props["Username"], props["Password"]), ("ann", PASSWORD))
        self.assertEqual(props["UserSettings"]["Vpn"]["Locations"][0], AMSTERDAM)
        headers = dict(self.api.requests()[-1]["headers"])
        self.assertEqual(headers["username"], "ann")
        self.assertEqual(headers["X-TK-PLATFORM-VERSION"], "Debian - 12")

        # Lists.
        listed = self.step("GET", "/servers", 200, [AMSTERDAM, NEW_YORK]).body
        self.assertEqual(sb.request("GET", "/settings/servers").body, listed)
        self.step("GET", "/settings/protocols", 200,
                  ["pptp", "openvpn160", "openvpn256", "scintra"])
        self.step("GET", "/settings/preferredprotocol", 200, "openvpn256")

        # Each protocol in turn; the profile follows the selection.
        for protocol, host, port in (("pptp", "203.0.113.7", None), ("OpenVPN160", "203.0.113.7", "1194"),
                                     ("openvpn256", "203.0.113.7", "443"),
                                     ("scintra", "127.0.0.1", "44194")):
            self.step("PUT", "/servers/Amsterdam/" + protocol, 200,
                      {"status": "Server connection entry created"})
            props = self.properties()
            self.assertEqual((props["ServerHostname"], props["Protocol"]),
                             ("ams.quellor.example", protocol.lower()))
            self.assertEqual(stat.S_IMODE(os.stat(PROFILE).st_mode), 0o600)
            with open(PROFILE) as f:
                profile = f.read()
            self.assertIn("id=Quellor\n", profile)
            self.assertRegex(profile, r"\nuser(name)?=ann\n")
            self.assertIn("password=%s\n" % PASSWORD, profile)
            self.assertIn(host, profile)
            if port:
                self.assertIn("port=%s\n" % port, profile)
            # NetworkManager was given the new profile before the answer.
            self.assertEqual(self.sb.files_given("nmcli"), [{PROFILE: profile}])
            self.assertEqual(self.tool_calls(), [["nmcli", "connection", "load", PROFILE]])
        self.step("GET", "/settings/server", 200, AMSTERDAM)
        self.step("GET", "/settings/protocol", 200, ["scintra"])

        # Connect through the proxy.
        self.step("PUT", "/connect", 200, {"status": "Quellor Connected"})
        self.assertEqual(self.tool_calls(), [
            [SCRIPT, "44194", "203.0.113.7", "443"],
            ["ip", "route", "show"],
            ["nmcli", "connection", "up", "id", "Quellor"],
            ["ip", "route", "replace", "203.0.113.7/32", "via", "192.0.2.1", "dev", "eth0"],
            ["ip", "route", "del", "127.0.0.1/32"],
        ])

        # The service restarts; the state is the file's. The connection is
        # still wanted: NetworkManager is asked about it, and one that is up
        # is kept as it is.
        before = self.properties()
        sb.script("nmcli", sandbox.STATE_QUERY, stdout="GENERAL.STATE:activated\n")
        sb.stop_service()
        sb.start_service()
        self.assertEqual(self.properties(), before)
        self.step("GET", "/auth", 200, {"status": "Authorized"})
        self.step("GET", "/settings/server", 200, AMSTERDAM)

        # Disconnect.
        self.step("DELETE", "/connect", 200, {"status": "Quellor Disconnected"})
        self.assertEqual(self.tool_calls(), [
            ["nmcli"] + sandbox.STATE_QUERY + ["connection", "show", "id", "Quellor"],
            ["nmcli", "connection", "down", "id", "Quellor"],
            ["ip", "route", "del", "203.0.113.7/32"],
        ])

        # Refresh: the account lost New York.
        self.api.answer("ann", status=200, body=json.dumps(account(AMSTERDAM)))
        self.step("GET", "/settings/refresh", 200, {"status": "Settings refreshed"})
        self.assertEqual(self.properties()["UserSettings"]["Vpn"]["Locations"], [AMSTERDAM])
        self.step("GET", "/servers/New%20York", 404, {"status": "Server New York not found"})

        # Logout.
        self.step("DELETE", "/auth", 200, {"status": "Logout completed"})
        self.assertEqual(self.tool_calls(), [
            ["nmcli", "connection", "down", "id", "Quellor"],
            ["ip", "route", "del", "203.0.113.7/32"],
        ])
        props = self.properties()
        self.assertEqual([props[k] for k in ("Username", "Password", "ServerHostname", "Protocol")],
                         ["", "", "", ""])
        self.assertEqual(props["UserSettings"]["Vpn"]["Locations"], [AMSTERDAM])
        self.step("GET", "/settings", 401, {"status": "Not authorized"})

        out, err = sb.service_stdout(), sb.service_stderr()
        self.assertIn("Fetching settings for ann", out)
        self.assertNotIn(PASSWORD, out + err)

    def test_refused_and_unreachable_account_api(self):
        sb = self.sb
        sb.start_service()
        self.step("POST", "/auth", 200, send={"username": "ann", "password": PASSWORD})
        self.step("PUT", "/servers/New%20York/pptp", 200)

        # Unreachable: nothing changes.
        sb.stop_account_api()
        before = self.properties()
        self.step("POST", "/auth", 401, {"status": "Not authorized"},
                  send={"username": "bob", "password": "x"})
        self.step("GET", "/settings/refresh", 503, {"status": "Account service unreachable"})
        self.assertEqual(self.properties(), before)
        self.step("GET", "/auth", 200)

        # Refused: logged out, settings and selection kept.
        self.api = sb.start_account_api()
        self.api.answer(status=401, body="{}")
        self.step("POST", "/auth", 401, {"status": "Not authorized"},
                  send={"username": "bob", "password": "x"})
        props = self.properties()
        self.assertEqual((props["Username"], props["Password"]), ("", ""))
        self.assertEqual(props["ServerHostname"], "nyc.quellor.example")
        self.assertEqual(props["UserSettings"], before["UserSettings"])
        self.assertNotIn(PASSWORD, sb.service_stdout() + sb.service_stderr())

    def test_missing_template_is_a_fault_the_service_survives(self):
        sb = self.sb
        os.unlink("/etc/quellor/templates/openvpn256.tmpl")
        sb.start_service()
        self.step("POST", "/auth", 200, send={"username": "ann", "password": PASSWORD})
        self.step("PUT", "/servers/Amsterdam/openvpn256", 500, b"")
        # No profile, no selection stored.
        self.assertEqual(self.properties()["Protocol"], "")
        self.assertIn("openvpn256.tmpl", sb.service_stderr())
        self.step("GET", "/auth", 200)


if __name__ == "__main__":
    unittest.main()
