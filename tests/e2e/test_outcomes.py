"""What quellor tells users and scripts, against the real quellorservice and
the stub tools: a refusal is a failure, the reason is NetworkManager's own,
disconnecting needs no account, options stand anywhere, the password comes
from standard input, and `quellor status` reports NetworkManager's state."""

import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import sandbox  # noqa: E402

sandbox.enter()

from test_client_commands import ClientTest  # noqa: E402

# What a live connection looks like to the stub tools: nmcli's terse fields
# of the active connection, and ip's list of addresses.
ACTIVE = ("GENERAL.STATE:activated\nGENERAL.IP-IFACE:eth0\n"
          "IP4.ADDRESS[1]:10.8.0.6/24\nIP6.ADDRESS[1]:fe80::1/64\nIP4.DNS[1]:10.8.0.1\n")
ADDRESSES = ("2: eth0    inet 198.18.0.2/30 brd 198.18.0.3 scope global eth0\\       valid_lft forever\n"
             "5: tun0    inet 10.8.0.6/24 brd 10.8.0.255 scope global tun0\\       valid_lft forever\n")
STATE_QUERY = sandbox.STATE_QUERY


class TruthfulOutcomesTest(ClientTest):
    """Each situation a user or a script meets -> exact output and status,
    and what reached NetworkManager."""

    def tunnel_up(self):
        self.sb.script("nmcli", STATE_QUERY, stdout=ACTIVE)
        self.sb.script("ip", ["-o", "address", "show"], stdout=ADDRESSES)

    def nmcli_verbs(self):
        return [argv[1] for argv in self.sb.calls("nmcli") if argv[:1] == ["connection"]]

    def test_refusals_are_failures_and_stop_connect(self):
        self.login()
        self.assertEqual(self.quellor("connect", "Austria", "openvpn160")[:2],
                         (0, "Success! Quellor Connected\n"))
        self.sb.clear_calls()
        cases = [
            # (arguments, standard output)
            (["Atlantis"], 'Error: no server named "Atlantis". See "quellor server list".\n'),
            (["Germani", "openvpn256"], 'Error: no server named "Germani". Did you mean "Germany"?\n'),
            (["--servername", "Atlantis"],
             'Error: no server named "Atlantis". See "quellor server list".\n'),
            (["Germany", "openvpn265"],
             'Error: no protocol named "openvpn265". Did you mean "openvpn256" or "openvpn160"?\n'),
        ]
        for args, out in cases:
            with self.subTest(args=args):
                self.assertEqual(self.quellor("connect", *args), (1, out, ""))
        # No connect call, no down: the tunnel that was up stays up, and the
        # choice stays what it was.
        self.assertEqual(self.nmcli_verbs(), [])
        self.assertEqual(self.selection(), ("at.example", "openvpn160"))

    def test_connect_failure_tells_networkmanagers_reason(self):
        self.login()
        self.sb.script("nmcli", ["connection", "up"], exit=4, stderr=(
            "Error: Connection activation failed: the VPN service stopped unexpectedly\n"
            "Hint: use 'journalctl -xe NM_CONNECTION=x' to get more details.\n"))
        self.assertEqual(self.quellor("connect", "Germany", "openvpn256"),
                         (1, "Error: could not connect to Germany over openvpn256: Connection "
                             "activation failed: the VPN service stopped unexpectedly\n", ""))
        r = self.sb.request("PUT", "/connect")
        self.assertEqual((r.status, r.json()["reason"]), (400, "Connection activation failed: "
                                                               "the VPN service stopped unexpectedly"))
        # Without a message of NetworkManager's the tool's error text is shown.
        self.sb.clear_script("nmcli")
        self.sb.script("nmcli", ["connection", "up"], exit=4)
        self.assertEqual(self.quellor("connect", "Germany", "openvpn256"),
                         (1, "Error: could not connect to Germany over openvpn256: Server connect "
                             "request failed: exit status 4\n", ""))

    def test_disconnect_needs_no_login_and_nothing_up_is_no_failure(self):
        self.login()
        self.assertEqual(self.quellor("connect", "Austria", "scintra")[0], 0)
        self.account_answer(401, {})
        self.assertEqual(self.quellor("login", "nobody@quellor.example", "x"),
                         (1, "Login failed! 401: Not authorized\n", ""))
        self.sb.clear_calls()
        self.assertEqual(self.quellor("disconnect"), (0, "Success! Quellor Disconnected\n", ""))
        calls = self.sb.calls()
        self.assertIn(("nmcli", ["connection", "down", "id", "Quellor"]), calls)
        # The relay's host route goes, logged in or not; the relay is ended
        # by its PID, no process by name.
        self.assertIn(("ip", ["route", "del", "198.18.0.12/32"]), calls)
        self.assertNotIn("killall", [tool for tool, _ in calls])

        self.sb.script("nmcli", ["connection", "down"], exit=10,
                       stderr="Error: 'Quellor' is not an active connection.\n")
        self.assertEqual(self.quellor("disconnect"), (0, "Not connected\n", ""))
        # Down failing while NetworkManager still has the connection active is a failure.
        self.tunnel_up()
        self.assertEqual(self.quellor("disconnect"),
                         (1, "Error: could not disconnect: "
                             "'Quellor' is not an active connection.\n", ""))

    def test_options_anywhere_and_dashes_are_never_names(self):
        self.login()
        cases = [
            # (arguments, status, selection afterwards)
            (["Austria", "--protocol", "openvpn160"], 0, ("at.example", "openvpn160")),
            (["Paris", "--protocol=pptp"], 0, ("fr.example", "pptp")),
            (["--protocol", "scintra", "Germany"], 0, ("de.example", "scintra")),
            (["Austria", "--protocol", "--servername"], 1, ("de.example", "scintra")),
            (["-Austria"], 1, ("de.example", "scintra")),
            (["--", "-Austria"], 1, ("de.example", "scintra")),
        ]
        for args, status, selected in cases:
            with self.subTest(args=args):
                self.assertEqual(self.quellor("connect", *args)[0], status)
                self.assertEqual(self.selection(), selected)
        status, out, _ = self.quellor("connect", "Austria", "--protocol", "--servername")
        self.assertTrue(out.startswith("Incorrect Usage: option needs a value: --protocol\n"), out)
        self.assertEqual(self.quellor("connect", "--", "-Austria")[1],
                         'Error: no server named "-Austria". Did you mean "Austria"?\n')

    def test_login_reads_the_password_from_input_without_a_prompt(self):
        self.assertEqual(self.quellor("login", "ann", stdin="s3cret pw\r\n"),
                         (0, "Login result: Authorized\n", ""))
        headers = dict((k.lower(), v) for k, v in self.account_requests()[-1]["headers"])
        self.assertEqual((headers["username"], headers["password"]), ("ann", "s3cret pw"))
        self.assertEqual(self.quellor("login", "ann", stdin=""), (1, "", ""))

    def test_status(self):
        disconnected = {"state": "disconnected", "server": "", "hostname": "", "protocol": "",
                        "since": "", "interface": "", "addresses": [], "dns": [], "killswitch": False,
                        "blocking": False, "lan": "block", "wanted": False,
                        "target": {"state": "disconnected", "server": "", "hostname": "", "protocol": ""},
                        "attempt": 0, "failure": "", "failureDetail": "", "retry": "",
                        "firewall": {"owned": False, "persistent": False, "backstop": False},
                        "health": {"lastHeard": -1, "roundTrip": -1},
                        "autoconnect": False, "next": {"server": "", "protocol": ""},
                        "lockdown": False, "paused": {"until": ""}, "chosendns": [], "resolver": "",
                        "split": {"programs": [], "subnets": []}}
        # Before any login or connect: asked of NetworkManager, no account needed.
        self.assertEqual(self.quellor("status"), (0, "Disconnected\nKill switch: off\n", ""))
        status, out, _ = self.quellor("status", "--json")
        self.assertEqual((status, json.loads(out)), (0, disconnected))
        self.assertEqual(list(json.loads(out)), list(disconnected))  # the keys' order is fixed

        self.login()
        self.assertEqual(self.quellor("connect", "Austria", "openvpn160")[0], 0)
        self.tunnel_up()
        status, out, _ = self.quellor("status")
        self.assertEqual(status, 0)
        self.assertRegex(out, r"^Connected to Austria \(at\.example\) over openvpn160 since "
                              r"\d\d:\d\d:\d\d, tunnel address 10\.8\.0\.6\nKill switch: off\n$")
        status, out, _ = self.quellor("status", "--json")
        state = json.loads(out)
        self.assertRegex(state.pop("since"), r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(list(state.pop("health")), ["lastHeard", "roundTrip"])
        self.assertEqual(state, {"state": "connected", "server": "Austria",
                                 "hostname": "at.example", "protocol": "openvpn160",
                                 "interface": "tun0", "addresses": ["10.8.0.6/24"], "dns": ["10.8.0.1"],
                                 "killswitch": False, "blocking": False, "lan": "block", "wanted": True,
                                 "target": {"state": "connected", "server": "Austria",
                                            "hostname": "at.example", "protocol": "openvpn160"},
                                 "attempt": 0, "failure": "", "failureDetail": "", "retry": "",
                                 "firewall": {"owned": False, "persistent": False, "backstop": False},
                        "autoconnect": False, "next": {"server": "", "protocol": ""},
                        "lockdown": False, "paused": {"until": ""}, "chosendns": [], "resolver": "",
                        "split": {"programs": [], "subnets": []}})
        # A subnet outside the tunnel: told by status, kept in the
        # properties; the tunnel's own network and the whole address space
        # are refused and change nothing.
        self.assertEqual(self.quellor("split", "subnet", "add", "192.0.2.0/24"),
                         (0, "Subnet outside the tunnel: 192.0.2.0/24\n", ""))
        for refused, why in (("10.8.0.0/25", "10.8.0.0/25 holds 10.8.0.0/24, which the tunnel itself needs"),
                             ("0.0.0.0/0", "0.0.0.0/0 is every address: it would take the tunnel away"),
                             ("192.0.2.1/24", "no IPv4 or IPv6 network (as 192.0.2.0/24): host bits set in a network")):
            self.assertEqual(self.quellor("split", "subnet", "add", refused), (1, "Error: " + why + "\n", ""))
        self.assertEqual(self.sb.read_properties()["SplitSubnets"], ["192.0.2.0/24"])
        status, out, _ = self.quellor("status")
        self.assertTrue(out.endswith("Kill switch: off\nSplit tunnel: 1 subnet outside the tunnel\n"), out)
        self.assertEqual(json.loads(self.quellor("status", "--json")[1])["split"],
                         {"programs": [], "subnets": ["192.0.2.0/24"]})
        self.assertEqual(self.quellor("split"), (0, "Subnets outside the tunnel:\n  192.0.2.0/24\n", ""))
        self.assertEqual(self.quellor("split", "subnet", "remove", "192.0.2.0/24"),
                         (0, "Subnet back in the tunnel: 192.0.2.0/24\n", ""))
        self.assertEqual(self.quellor("split", "subnet", "remove", "192.0.2.0/24"),
                         (1, "Error: 192.0.2.0/24 is not outside the tunnel\n", ""))
        self.assertIsNone(self.sb.read_properties()["SplitSubnets"])
        self.assertEqual(self.quellor("split", "remove", "1"), (1, "Error: process 1 is not outside the tunnel\n", ""))
        self.assertEqual(self.quellor("split", "add", "x1"), (1, "Error: \"x1\" is no process ID\n", ""))
        # A VPN that gives no name server: said in one line.
        self.sb.clear_script("nmcli")
        self.sb.script("nmcli", STATE_QUERY, stdout=ACTIVE.replace("IP4.DNS[1]:10.8.0.1\n", ""))
        out = self.quellor("status")[1]
        self.assertTrue(out.endswith("\nKill switch: off\nDNS: the VPN gave no name server; names will not "
                                     "resolve\n"), out)

        # A connection still wanted that NetworkManager does not have up is
        # on its way back, whatever the service remembers.
        self.sb.clear_script("nmcli")
        self.sb.script("nmcli", STATE_QUERY, stdout="GENERAL.STATE:activating\n")
        self.assertEqual(self.quellor("status")[:2],
                         (0, "Reconnecting to Austria (at.example) over openvpn160\nKill switch: off\n"))
        self.sb.clear_script("nmcli")
        self.assertEqual(self.quellor("status")[:2],
                         (0, "Reconnecting to Austria (at.example) over openvpn160\nKill switch: off\n"))
        # Not wanted: NetworkManager's word alone.
        self.assertEqual(self.quellor("disconnect")[0], 0)
        self.sb.script("nmcli", STATE_QUERY, stdout="GENERAL.STATE:activating\n")
        self.assertEqual(self.quellor("status")[:2],
                         (0, "Connecting to Austria (at.example) over openvpn160\nKill switch: off\n"))
        self.sb.clear_script("nmcli")
        self.assertEqual(self.quellor("status"), (0, "Disconnected\nKill switch: off\n", ""))

        # NetworkManager cannot be asked: the only failing state.
        self.sb.script("nmcli", STATE_QUERY, exit=8, stderr="Error: NetworkManager is not running.\n")
        self.assertEqual(self.quellor("status"),
                         (1, "Error: Connection state unavailable: NetworkManager is not running.\n",
                          ""))


if __name__ == "__main__":
    unittest.main()
