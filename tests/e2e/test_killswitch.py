"""The kill switch against the real quellorservice and quellor with a
recording nft: its routes and client commands, the keys in the properties
file, the rules loaded before a tunnel is asked for and lifted by
disconnect, logout and switch-off, the leak guard of a connection wanted
with the switch off, LAN access, what a start does with rules left behind,
the refusal when the rules cannot be loaded, lockdown, which blocks
logged out, disconnected and across a restart, and a pause, which lifts
the kill switch but not lockdown and outlives a restart."""

import json
import os
import pwd
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sandbox  # noqa: E402

sandbox.enter()

PASSWORD = "Switch-Secret-1"
RULES = "/etc/quellor/killswitch.nft"
PENDING = RULES + ".new"
LOAD = ["-f", PENDING]
DELETE = ["delete", "table", "inet", "quellor"]
LIST = ["list", "table", "inet", "quellor"]
NFT_REFUSAL = "Error: Could not process rule: Operation not permitted\n"
NO_TABLE = "Error: No such file or directory\n"
# How the service asks NetworkManager for its links' DHCP servers.
DHCP_LOOKUP = ["nmcli", "-t", "-f", "DHCP4", "device", "show"]

AMSTERDAM = {"CountryCode": "NL", "Hostname": "ams.quellor.example", "IP": "203.0.113.7",
             "Latitude": 52.5, "Longitude": 4.75, "Name": "Amsterdam", "Protocols": None,
             "Rank": 1, "Region": "Europe"}
NAMELESS = {"CountryCode": "XX", "Hostname": "byname.quellor.example", "IP": "vpn.example",
            "Latitude": 0, "Longitude": 0, "Name": "By Name", "Protocols": None, "Rank": 2,
            "Region": "Nowhere"}

# Who may send to the VPN server: root, and the user NetworkManager's
# OpenVPN plugin runs OpenVPN as, where it exists.
try:
    USERS = "{ 0, %d }" % pwd.getpwnam("nm-openvpn").pw_uid
except KeyError:
    USERS = "0"

# What each protocol's rules open beside loopback, the tunnel device and
# DHCP and neighbour discovery, in both directions.
PASSAGES = [
    ("openvpn160", "quellor*", ["ip daddr 203.0.113.7 udp dport 1194 meta skuid %s accept" % USERS,
                                "ip saddr 203.0.113.7 udp sport 1194 accept"]),
    ("openvpn256", "quellor*", ["ip daddr 203.0.113.7 tcp dport 443 meta skuid %s accept" % USERS,
                                "ip saddr 203.0.113.7 tcp sport 443 accept"]),
    ("scintra", "quellor*", ["ip daddr 203.0.113.7 tcp dport 443 meta skuid %s accept" % USERS,
                             "ip saddr 203.0.113.7 tcp sport 443 accept"]),
    ("pptp", "ppp*", ["ip daddr 203.0.113.7 tcp dport 1723 meta skuid %s accept" % USERS,
                      "ip daddr 203.0.113.7 meta l4proto gre meta skuid %s accept" % USERS,
                      "ip saddr 203.0.113.7 meta l4proto gre accept"]),
]


def compact(value):
    return json.dumps(value, separators=(",", ":")).encode()


STATE_QUERY = sandbox.STATE_QUERY

class KillSwitchTest(unittest.TestCase):
    def setUp(self):
        self.sb = sb = sandbox.Sandbox()
        sb.write_os_release()
        sb.install_templates()
        sb.stub_host_tools("default via 192.0.2.1 dev eth0 proto dhcp metric 100\n")
        sb.stub("nft")
        self.table_is(None)
        self.api = sb.start_account_api()
        self.api.answer("ann", status=200, body=json.dumps(
            {"Confirmed": True, "Vpn": {"Locations": [AMSTERDAM, NAMELESS],
                                        "Protocols": ["openvpn-160"]}}))

    def tearDown(self):
        self.sb.close()

    def step(self, method, path, status, body=None):
        r = self.sb.request(method, path)
        self.assertEqual(r.status, status, (method, path, r.body))
        if body is not None:
            self.assertEqual(r.body, compact(body))
        return r

    def login(self):
        r = self.sb.request("POST", "/auth", body={"username": "ann", "password": PASSWORD})
        self.assertEqual(r.status, 200)

    def select(self, protocol, server="Amsterdam"):
        self.step("PUT", "/servers/%s/%s" % (server, protocol), 200)

    def table_is(self, rules):
        """What `nft list table inet quellor` answers from now: `rules` as
        loaded, or no such table (None)."""
        self.sb.clear_script("nft")
        if rules is None:
            self.sb.script("nft", LIST, exit=1, stderr=NO_TABLE)
        else:
            self.sb.script("nft", LIST, stdout=rules)

    def tool_calls(self):
        """The tools run since the last call, the look-ups of the DHCP
        servers, which come with every ruleset, left out."""
        calls = self.sb.calls()
        self.sb.clear_calls()
        return [[tool] + argv for tool, argv in calls if [tool] + argv != DHCP_LOOKUP]

    def client(self, *args):
        r = self.sb.run_client(list(args))
        return r.returncode, r.stdout

    def status(self):
        """`quellor status --json`'s kill switch members and the last line of `quellor status`."""
        r = self.sb.run_client(["status", "--json"])
        self.assertEqual(r.returncode, 0, r.stderr)
        state = json.loads(r.stdout)
        r = self.sb.run_client(["status"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.tool_calls()
        return state["killswitch"], state["blocking"], r.stdout.splitlines()[-1]

    def test_setting_routes_client_and_the_persisted_key(self):
        sb = self.sb
        # A file from before the setting existed: read as off.
        sb.write_properties({"IP": "127.0.0.1", "Port": 3747, "Username": "", "Password": ""})
        sb.start_service()
        self.assertEqual(self.tool_calls(), [["nft"] + LIST])  # no table of ours left by a leak guard
        self.step("GET", "/settings/killswitch", 401, {"status": "Not authorized"})
        self.step("PUT", "/settings/killswitch/on", 401, {"status": "Not authorized"})
        self.assertEqual(sb.request("GET", "/settings/killswitch", token=None).status, 401)
        self.assertEqual(self.client("killswitch"),
                         (1, "Error: could not read the kill switch setting: 401: Not authorized\n"))

        self.login()
        keys = list(sb.read_properties())
        self.assertEqual(keys[-8:], ["UserSettings", "KillSwitch", "KillSwitchLan", "AutoConnect", "AutoConnectFastest",
                                     "Lockdown", "SplitSubnets", "Dns"])
        self.assertFalse(sb.read_properties()["KillSwitch"])
        self.assertFalse(sb.read_properties()["KillSwitchLan"])
        self.step("GET", "/settings/killswitch", 200, {"killswitch": False, "blocking": False, "lan": "block"})
        self.step("GET", "/settings/killswitch/lan", 200, {"lan": "block"})

        # Turning it on with no connection wanted loads nothing.
        self.step("PUT", "/settings/killswitch/on", 200, {"status": "Kill switch on"})
        self.assertIs(sb.read_properties()["KillSwitch"], True)
        self.assertEqual(self.client("killswitch"), (0, "Kill switch: on\nLAN access: blocked\nLockdown: off\n"))
        self.assertEqual(self.tool_calls(), [])

        # LAN access is a setting of its own, kept beside the switch.
        self.assertEqual(self.client("killswitch", "lan", "allow"), (0, "LAN access: allowed\n"))
        self.assertIs(sb.read_properties()["KillSwitchLan"], True)
        self.assertEqual(self.client("killswitch", "lan"), (0, "LAN access: allowed\n"))
        self.step("PUT", "/settings/killswitch/lan/block", 200, {"status": "LAN access blocked"})
        self.step("GET", "/settings/killswitch/lan", 200, {"lan": "block"})
        self.step("PUT", "/settings/killswitch/lan/allow", 200, {"status": "LAN access allowed"})
        self.assertEqual(self.client("killswitch", "lan", "maybe"),
                         (1, 'Error: unknown LAN access "maybe"; use allow or block\n'))
        self.assertEqual(self.tool_calls(), [])

        # It outlives a restart; off lifts whatever may be loaded.
        sb.stop_service()
        sb.start_service()
        self.assertEqual(self.client("killswitch"), (0, "Kill switch: on\nLAN access: allowed\nLockdown: off\n"))
        self.assertEqual(self.client("killswitch", "off"), (0, "Kill switch: off\n"))
        # The start asked whether a table is left; off lifts one anyway.
        self.assertEqual(self.tool_calls(), [["nft"] + LIST, ["nft"] + DELETE])
        self.assertIs(sb.read_properties()["KillSwitch"], False)
        self.assertEqual(self.client("killswitch", "on"), (0, "Kill switch: on\n"))

        code, out = self.client("killswitch", "maybe")
        self.assertEqual((code, out), (1, 'Error: unknown kill switch setting "maybe"; use on or off\n'))
        self.assertIn("killswitch [on | off | lan [allow | block]]", self.client("help")[1])

    def test_rules_come_first_and_go_with_disconnect_logout_and_switch_off(self):
        sb = self.sb
        sb.start_service()
        self.login()
        self.step("PUT", "/settings/killswitch/on", 200)
        for protocol, device, passage in PASSAGES:
            with self.subTest(protocol):
                self.select(protocol)
                self.tool_calls()
                self.step("PUT", "/connect", 200, {"status": "Quellor Connected"})
                rules = [given[PENDING] for given in sb.files_given("nft") if PENDING in given][-1]
                calls = self.tool_calls()
                self.assertEqual(calls[0], ["nft"] + LOAD, "the rules load before anything else")
                for rule in passage + ['oifname "%s" accept' % device, 'iifname "%s" accept' % device]:
                    self.assertIn("\t\t" + rule + "\n", rules)
                with open(RULES) as f:
                    self.assertEqual(f.read(), rules)
                self.assertFalse(os.path.exists(PENDING))
                self.table_is(rules)
                self.step("GET", "/settings/killswitch", 200,
                          {"killswitch": True, "blocking": True, "lan": "block"})
                # Blocking means the table holds what was written, now.
                self.table_is(rules.replace("policy drop", "policy accept"))
                self.step("GET", "/settings/killswitch", 200,
                          {"killswitch": True, "blocking": False, "lan": "block"})

        # The whole file for the last one: chains that drop everything but
        # what is listed, in a table that replaces itself.
        self.assertEqual(rules, """\
# The firewall rules of quellorservice, loaded with nft -f. The table is
# created if missing and deleted first, so loading replaces it whole.
table inet quellor
delete table inet quellor
table inet quellor {
	chain input {
		type filter hook input priority filter; policy drop;
		iifname "lo" accept
		iifname "ppp*" accept
		ip saddr 203.0.113.7 tcp sport 1723 accept
		ip saddr 203.0.113.7 meta l4proto gre accept
		ct mark 0x4c415459 ct state established,related accept
		udp sport 67 udp dport 68 accept
		ip6 saddr fe80::/10 udp sport 547 udp dport 546 accept
		icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, nd-redirect } ip6 hoplimit 255 accept
	}
	chain output {
		type filter hook output priority filter; policy drop;
		oifname "lo" accept
		oifname "ppp*" accept
		ip daddr 203.0.113.7 tcp dport 1723 meta skuid %(users)s accept
		ip daddr 203.0.113.7 meta l4proto gre meta skuid %(users)s accept
		meta mark 0x4c415459 ct mark set 0x4c415459 accept
		ip daddr 255.255.255.255 udp sport 68 udp dport 67 accept
		ip6 daddr { fe80::/10, ff02::1:2 } udp sport 546 udp dport 547 accept
		icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, nd-redirect } ip6 hoplimit 255 accept
	}
	chain forward {
		type filter hook forward priority filter; policy drop;
		oifname "ppp*" accept
		iifname "ppp*" ct direction reply accept
	}
}
""" % {"users": USERS})

        # A restart puts the rules of the wanted connection back, and finds
        # the connection still up.
        self.tool_calls()
        sb.script("nmcli", STATE_QUERY, stdout="GENERAL.STATE:activated\nIP4.DNS[1]:10.8.0.1\n")
        sb.stop_service()
        sb.start_service()
        self.assertEqual(self.tool_calls(), [["nft", "-f", RULES], ["nmcli"] + STATE_QUERY + ["connection", "show", "id", "Quellor"]])
        self.table_is(rules)
        self.step("GET", "/settings/killswitch", 200, {"killswitch": True, "blocking": True, "lan": "block"})
        self.assertEqual(self.tool_calls(), [["nft"] + LIST])  # asked, not assumed
        self.assertEqual(self.status(), (True, True, "Kill switch: on, blocking traffic outside the VPN"))
        # Gone while wanted: the plain line never says no connection is.
        self.table_is(None)
        self.assertEqual(self.status(), (True, False, "Kill switch: on, not blocking (its rules are not in force)"))

        # Disconnect lifts them before it touches the connection.
        self.step("DELETE", "/connect", 200, {"status": "Quellor Disconnected"})
        calls = self.tool_calls()
        self.assertEqual(calls[0], ["nft"] + DELETE)
        self.assertEqual(calls[1][:3], ["nmcli", "connection", "down"])
        self.assertFalse(os.path.exists(RULES))
        self.step("GET", "/settings/killswitch", 200, {"killswitch": True, "blocking": False, "lan": "block"})
        self.assertEqual(self.status(), (True, False, "Kill switch: on, not blocking (no connection wanted)"))
        # Nothing wanted, no file, no table: a start loads and removes nothing.
        sb.stop_service()
        sb.start_service()
        self.assertEqual(self.tool_calls(), [["nft"] + LIST])

        # Logout lifts them too, and so does switching off.
        self.select("openvpn160")
        self.step("PUT", "/connect", 200)
        self.tool_calls()
        self.step("DELETE", "/auth", 200, {"status": "Logout completed"})
        self.assertEqual(self.tool_calls()[0], ["nft"] + DELETE)
        self.assertFalse(os.path.exists(RULES))
        self.login()
        self.select("openvpn160")
        self.step("PUT", "/connect", 200)
        self.tool_calls()
        # Off while a connection is wanted: the leak guard replaces the
        # kill switch's rules in one load, and leaves no file for the boot.
        self.assertEqual(self.client("killswitch", "off"), (0, "Kill switch: off\n"))
        guard = sb.files_given("nft")[-1][PENDING]
        self.assertEqual(self.tool_calls(), [["nft"] + LOAD])
        self.assertFalse(os.path.exists(RULES))
        self.assertIn("chain output {\n\t\ttype filter hook output priority filter; policy accept;", guard)
        self.assertIn("meta nfproto ipv6 drop", guard)
        self.assertNotIn("chain input", guard)
        self.table_is(guard)
        self.assertEqual(self.status(), (False, False, "Kill switch: off"))
        # Switching on while a connection is wanted protects it at once.
        self.step("PUT", "/settings/killswitch/on", 200)
        self.assertEqual(self.tool_calls(), [["nft"] + LOAD])
        # LAN access follows at once in the rules in force, and is shown.
        self.assertEqual(self.client("killswitch", "lan", "allow"), (0, "LAN access: allowed\n"))
        rules = sb.files_given("nft")[-1][PENDING]
        self.assertEqual(self.tool_calls(), [["nft"] + LOAD])
        self.assertIn("\t\tip saddr @lan4 accept\n", rules)
        self.assertIn("192.168.0.0/16", rules)
        self.table_is(rules)
        self.assertEqual(self.status(), (True, True, "Kill switch: on, blocking traffic outside the VPN, "
                                                     "LAN access allowed"))

    def test_an_ssh_session_from_the_lan_is_warned_before_it_is_cut(self):
        sb = self.sb
        sb.start_service()
        self.login()
        self.select("openvpn160")
        lan = {"SSH_CONNECTION": "192.168.1.20 52144 192.168.1.5 22"}
        warning = ('Warning: the kill switch blocks the LAN, so this SSH session from 192.168.1.20 will be '
                   'cut; to keep it, run "quellor killswitch lan allow" first\n')
        # (environment, LAN access, command, whether the warning comes first)
        rows = [
            (lan, "block", ["killswitch", "on"], True),
            (lan, "block", ["connect"], True),
            (lan, "allow", ["killswitch", "on"], False),
            ({"SSH_CONNECTION": "198.51.100.7 52144 192.168.1.5 22"}, "block", ["killswitch", "on"], False),
            ({}, "block", ["killswitch", "on"], False),
        ]
        for env, access, command, warned in rows:
            with self.subTest(env=env, lan=access, command=command):
                self.step("PUT", "/settings/killswitch/lan/" + access, 200)
                self.step("PUT", "/settings/killswitch/on", 200)
                r = sb.run_client(command, env=env)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(r.stdout.startswith(warning), warned, r.stdout)
                self.assertEqual(r.stdout.count("Warning:"), int(warned))
                self.step("DELETE", "/connect", 200)
        # Off, a connect cuts nothing: no warning.
        self.step("PUT", "/settings/killswitch/lan/block", 200)
        self.step("PUT", "/settings/killswitch/off", 200)
        self.assertNotIn("Warning:", sb.run_client(["connect"], env=lan).stdout)

    def test_leak_guard_for_a_connection_wanted_with_the_switch_off(self):
        sb = self.sb
        sb.start_service()
        self.login()
        self.select("openvpn160")
        self.tool_calls()
        self.step("PUT", "/connect", 200, {"status": "Quellor Connected"})
        guard = sb.files_given("nft")[-1][PENDING]
        calls = self.tool_calls()
        self.assertEqual(calls[0], ["nft"] + LOAD, "the guard loads before the tunnel is asked for")
        self.assertFalse(os.path.exists(RULES))
        for rule in ('oifname "quellor*" accept', 'meta l4proto { tcp, udp } th dport 53 drop',
                     "meta nfproto ipv6 drop"):
            self.assertIn(rule, guard)
        # A switch to another protocol holds everything back while the
        # tunnels change, then the guard follows.
        self.select("openvpn256")
        self.tool_calls()
        self.step("PUT", "/connect", 200, {"status": "Quellor Connected"})
        loads = [files[PENDING] for files in sb.files_given("nft") if PENDING in files]
        self.assertEqual(len(loads), 2, loads)
        self.assertIn("hook output priority filter; policy drop;", loads[0])
        self.assertIn("ip daddr 203.0.113.7 tcp dport 443", loads[0])
        self.assertIn("hook output priority filter; policy accept;", loads[1])
        self.assertFalse(os.path.exists(RULES), "the hold is not kept for the next boot")
        self.tool_calls()
        self.step("DELETE", "/connect", 200)
        self.assertEqual(self.tool_calls()[0], ["nft"] + DELETE)

    def test_lockdown_blocks_logged_out_disconnected_and_across_a_restart(self):
        sb = self.sb
        sb.start_service()
        self.tool_calls()
        # No account needed, to read it or to set it.
        self.step("GET", "/settings/killswitch/lockdown", 200, {"lockdown": False, "blocking": False})
        self.assertEqual(self.client("killswitch", "lockdown"), (0, "Lockdown: off\n"))
        self.assertEqual(self.client("killswitch", "lockdown", "maybe"),
                         (1, 'Error: unknown lockdown setting "maybe"; use on or off\n'))
        self.assertEqual(self.client("killswitch", "lockdown", "on"), (0, "Lockdown: on\n"))
        rules = sb.files_given("nft")[-1][PENDING]
        self.assertEqual(self.tool_calls()[0], ["nft"] + LOAD)
        self.assertIn("hook output priority filter; policy drop;", rules)
        self.assertNotIn("quellor*", rules, "no tunnel is let through while none is wanted")
        with open(RULES) as f:
            self.assertEqual(f.read(), rules, "kept for the early boot")
        self.assertIs(sb.read_properties()["Lockdown"], True)
        self.table_is(rules)
        self.step("GET", "/settings/killswitch/lockdown", 200, {"lockdown": True, "blocking": True})
        r = sb.run_client(["status"])
        self.assertIn("Lockdown: blocking everything outside the VPN (not connected)\n", r.stdout)

        # A restart puts the saved rules back before anything else.
        sb.stop_service()
        sb.start_service()
        self.assertIn(["nft", "-f", RULES], self.tool_calls())
        self.table_is(rules)

        # A connect with the kill switch off blocks outside its tunnel; a
        # disconnect goes back to lockdown's rules instead of lifting them.
        self.login()
        self.select("openvpn160")
        self.tool_calls()
        self.step("PUT", "/connect", 200, {"status": "Quellor Connected"})
        connected = sb.files_given("nft")[-1][PENDING]
        self.assertEqual(self.tool_calls()[0], ["nft"] + LOAD)
        self.assertIn('oifname "quellor*" accept', connected)
        self.assertIn("hook input priority filter; policy drop;", connected)
        self.step("DELETE", "/connect", 200)
        self.assertEqual(sb.files_given("nft")[-1][PENDING], rules)
        self.assertEqual(self.tool_calls()[0], ["nft"] + LOAD)

        self.assertEqual(self.client("killswitch", "lockdown", "off"), (0, "Lockdown: off\n"))
        self.assertIn(["nft"] + DELETE, self.tool_calls())
        self.assertFalse(os.path.exists(RULES))

    def test_name_servers_of_the_users_choice(self):
        sb = self.sb
        sb.start_service()
        # No account needed, to read them or to set them.
        self.step("GET", "/settings/dns", 200, {"dns": [], "source": "vpn"})
        self.assertEqual(self.client("dns"), (0, "DNS: the VPN's, once connected\n"))
        for args, says in [
                (["dns.example"], '"dns.example" is no IPv4 or IPv6 address'),
                (["1.1.1.1", "2.2.2.2", "3.3.3.3", "4.4.4.4"], "at most 3 name servers"),
                (["127.0.0.53"], '"127.0.0.53" cannot be a name server (loopback, unspecified or multicast)'),
                ([], "name at least one name server")]:
            status, out = self.client("dns", "set", *args)
            self.assertEqual((status, out), (1, "Error: %s\n" % says), args)
        self.step("PUT", "/settings/dns/9.9.9.9,::1", 400)
        self.step("PUT", "/settings/dns/9.9.9.9;flush%20ruleset", 400)
        # A server on the LAN only with LAN access allowed.
        r = sb.run_client(["dns", "set", "9.9.9.9", "192.168.1.53"])
        self.assertEqual(r.returncode, 1)
        self.assertIn("192.168.1.53 is on the LAN, which is blocked; allow LAN access first", r.stdout + r.stderr)
        self.step("GET", "/settings/dns", 200, {"dns": [], "source": "vpn"})

        self.assertEqual(self.client("dns", "set", "9.9.9.9", "2620:FE::FE"),
                         (0, "DNS: 9.9.9.9, 2620:fe::fe (yours)\n"))
        self.step("GET", "/settings/dns", 200, {"dns": ["9.9.9.9", "2620:fe::fe"], "source": "yours"})
        self.assertEqual(sb.read_properties()["Dns"], ["9.9.9.9", "2620:fe::fe"])
        self.assertEqual(self.client("dns"), (0, "DNS: 9.9.9.9, 2620:fe::fe (yours)\n"))

        # The profile carries them; the rules let DNS out only to them,
        # only through the tunnel.
        self.login()
        self.select("openvpn160")
        with open("/etc/NetworkManager/system-connections/Quellor") as f:
            profile = f.read()
        self.assertIn("dns=9.9.9.9;\nignore-auto-dns=true\n", profile)
        self.assertIn("dns=2620:fe::fe;\nignore-auto-dns=true\n", profile)
        self.tool_calls()
        self.step("PUT", "/connect", 200, {"status": "Quellor Connected"})
        guard = sb.files_given("nft")[-1][PENDING]
        for rule in ('oifname "quellor*" ip daddr 9.9.9.9 meta l4proto { tcp, udp } th dport 53 accept\n'
                     '\t\toifname "quellor*" ip6 daddr 2620:fe::fe meta l4proto { tcp, udp } th dport 53 accept\n'
                     '\t\tmeta l4proto { tcp, udp } th dport 53 drop\n'
                     '\t\toifname "quellor*" accept\n'),:
            self.assertIn(rule, guard)
        self.assertEqual(sb.request("GET", "/connect").json()["chosendns"], ["9.9.9.9", "2620:fe::fe"])

        # Cleared: the VPN's again, and the rules of the wanted connection
        # follow at once.
        self.assertEqual(self.client("dns", "clear"), (0, "DNS: the VPN's\n"))
        self.assertNotIn("9.9.9.9", sb.files_given("nft")[-1][PENDING])
        self.step("GET", "/settings/dns", 200, {"dns": [], "source": "vpn"})
        self.step("PUT", "/settings/killswitch/lan/allow", 200)
        self.step("PUT", "/settings/dns/192.168.1.53", 200)
        self.assertIn("ip daddr 192.168.1.53 meta l4proto { tcp, udp } th dport 53 accept",
                      sb.files_given("nft")[-1][PENDING])
        self.step("DELETE", "/settings/dns", 200)
        self.step("DELETE", "/connect", 200)

    def test_a_pause_lifts_the_kill_switch_outlives_a_restart_and_ends_by_resume_or_disconnect(self):
        sb = self.sb
        sb.start_service()
        self.login()
        self.step("PUT", "/settings/killswitch/on", 200)
        self.select("openvpn160")
        self.step("PUT", "/connect/pause/300", 409)  # nothing to pause
        self.step("PUT", "/connect", 200, {"status": "Quellor Connected"})
        self.tool_calls()
        for bad in ("59", "86401", "5m", ""):
            self.assertIn(sb.request("PUT", "/connect/pause/" + bad).status, (400, 404), bad)
        self.assertEqual(self.client("pause", "2x"),
                         (1, 'Error: invalid pause "2x"; give 1 minute to 24 hours as 90s, 5m or 1h30m\n'))
        code, out = self.client("pause", "5m")
        self.assertEqual(code, 0, out)
        self.assertRegex(out, r'^Paused until \d\d:\d\d; resumes by itself \("quellor resume" resumes now\)\n$')
        calls = self.tool_calls()
        self.assertEqual(calls[0], ["nft"] + DELETE, "the kill switch is lifted while paused")
        state = json.loads(self.client("status", "--json")[1])
        self.assertRegex(state["paused"]["until"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertFalse(state["wanted"])

        # The pause outlives a restart, and a resume connects at once.
        sb.stop_service()
        sb.start_service()
        self.tool_calls()
        self.assertIn("Paused until ", self.client("status")[1])
        self.tool_calls()
        self.assertEqual(self.client("resume"), (0, "Success! Quellor Connected\n"))
        self.assertEqual(self.tool_calls()[0], ["nft"] + LOAD)
        self.assertEqual(json.loads(self.client("status", "--json")[1])["paused"], {"until": ""})
        self.step("DELETE", "/connect/pause", 409, {"status": "Not paused"})

        # Lockdown stays through a pause; a disconnect ends the pause
        # without reconnecting.
        self.step("PUT", "/settings/killswitch/lockdown/on", 200)
        self.tool_calls()
        code, out = self.client("pause", "1h")
        self.assertEqual(code, 0, out)
        self.assertTrue(out.startswith("Lockdown is on: nothing leaves outside the VPN while paused\n"), out)
        self.assertEqual(self.tool_calls()[0], ["nft"] + LOAD)
        self.step("DELETE", "/connect", 200)
        self.assertEqual(json.loads(self.client("status", "--json")[1])["paused"], {"until": ""})
        self.assertEqual(self.client("resume")[0], 1)

    def test_rules_that_cannot_be_loaded_bring_nothing_up(self):
        sb = self.sb
        sb.start_service()
        self.login()
        self.select("openvpn160")
        sb.script("nft", ["-f"], exit=1, stderr=NFT_REFUSAL)
        self.step("PUT", "/settings/killswitch/on", 200)
        self.tool_calls()
        self.step("PUT", "/connect", 500, {
            "error": "nft -f %s: exit status 1: %s" % (PENDING, NFT_REFUSAL.strip()),
            "status": "Kill switch rules could not be loaded"})
        self.assertEqual(self.tool_calls(), [["nft"] + LOAD])
        self.assertFalse(os.path.exists(RULES) or os.path.exists(PENDING))
        self.step("GET", "/settings/killswitch", 200, {"killswitch": True, "blocking": False, "lan": "block"})

        code, out = self.client("connect")
        self.assertEqual(code, 1)
        self.assertIn("Kill switch rules could not be loaded", out)
        self.assertNotIn("Success!", out)
        # The profile, then the rules; then the state the client asks for to
        # tell whether the service keeps trying.
        self.assertEqual([c[0] for c in self.tool_calls()], ["nmcli", "nft", "nmcli"])

        # An address that is no IP address never reaches nft.
        self.select("openvpn160", server="By%20Name")
        self.tool_calls()
        self.step("PUT", "/connect", 500, {"error": "the server address is no IP address",
                                           "status": "Kill switch rules could not be loaded"})
        self.assertEqual(self.tool_calls(), [])

        # Turned on while a connection is wanted: refused, and stays off.
        self.table_is(None)
        self.step("PUT", "/settings/killswitch/off", 200)
        self.select("openvpn160")
        self.step("PUT", "/connect", 200)
        sb.script("nft", ["-f"], exit=1, stderr=NFT_REFUSAL)
        code, out = self.client("killswitch", "on")
        self.assertEqual(code, 1)
        self.assertEqual(out, "Error: could not turn the kill switch on: Kill switch rules could not be "
                         "loaded: nft -f %s: exit status 1: %s" % (PENDING, NFT_REFUSAL))
        self.assertIs(sb.read_properties()["KillSwitch"], False)

    def test_start_removes_rules_left_behind_with_the_switch_off(self):
        sb = self.sb
        for setting, left, calls in (
                (False, RULES, [DELETE]),
                (False, PENDING, [DELETE]),
                (True, PENDING, [DELETE]),       # never loaded whole: not put back
                (True, RULES, [["-f", RULES]]),
                (False, None, [LIST, DELETE])):  # the leak guard leaves a table and no file
            with self.subTest(setting=setting, left=left):
                sb.write_properties({"IP": "127.0.0.1", "Port": 3747, "KillSwitch": setting})
                if left:
                    sb.write_file(left, "table inet quellor {}\n", 0o600)
                else:
                    self.table_is("table inet quellor {\n}\n")
                sb.start_service()
                self.assertEqual(sb.calls("nft"), calls)
                sb.stop_service()
                sb.clear_calls()
                for path in (RULES, PENDING):
                    if os.path.exists(path):
                        os.unlink(path)


if __name__ == "__main__":
    unittest.main()
