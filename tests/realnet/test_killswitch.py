"""The kill switch against real NetworkManager, OpenVPN and nftables: with it
on, traffic to an outside address crosses the tunnel or goes nowhere, also
when the VPN server dies, across a restart of the service, over IPv6 and
after a flush of the whole ruleset; with it off the same failure leaks,
which shows the counters can see a leak, but a connected tunnel still keeps
DNS and IPv6 off the link. LAN access keeps the LAN's connections alive.

The server side counts what reaches the outside address, by the link it
came in on, in an nftables table of its own."""

import contextlib
import json
import os
import signal
import time
import unittest

import product as P
import sandbox as S
from realnet import BASE_ROUTES, TUNNEL_DEVICE, ProductCase, routes

# Each tunnel with the VPN server process that carries it and the name
# server that server pushes.
TUNNELS = [
    ("Amsterdam", "openvpn160", "udp", S.UDP_TUNNEL_SERVER),
    ("Frankfurt", "openvpn256", "tcp", S.TCP_TUNNEL_SERVER),
    ("Montreal", "scintra", "tcp", S.RELAY_TUNNEL_SERVER),
]

# The source ports the probes to the VPN server's address send from, by
# the user they run as.
PROBE_PORTS = {"root": 40998, "nobody": 40999}

WATCH = """\
table inet watch {
	counter direct4 {}
	counter direct6 {}
	counter tunnel4 {}
	counter root_to_server {}
	counter nobody_to_server {}
	counter dns_direct {}
	counter dns_tunnel {}
	counter probe_direct {}
	counter probe_tunnel {}
	chain prerouting {
		type filter hook prerouting priority filter; policy accept;
		iifname "veth1" ip daddr %(dead)s icmp type echo-request counter name "probe_direct"
		iifname "tun*" ip daddr %(dead)s icmp type echo-request counter name "probe_tunnel"
	}
	chain input {
		type filter hook input priority filter; policy accept;
		iifname "veth1" ip daddr %(out4)s counter name "direct4"
		iifname "veth1" ip6 daddr %(out6)s counter name "direct6"
		iifname "tun*" ip daddr %(out4)s counter name "tunnel4"
		iifname "veth1" ip daddr %(server)s th sport %(root)d counter name "root_to_server"
		iifname "veth1" ip daddr %(server)s th sport %(nobody)d counter name "nobody_to_server"
		iifname "veth1" meta l4proto { tcp, udp } th dport 53 counter name "dns_direct"
		iifname "tun*" meta l4proto { tcp, udp } th dport 53 counter name "dns_tunnel"
	}
}
""" % {"out4": S.OUTSIDE_ADDR, "out6": S.OUTSIDE_ADDR6, "server": S.LOCATION_ADDR,
       "root": PROBE_PORTS["root"], "nobody": PROBE_PORTS["nobody"], "dead": S.DEAD_ADDR}

# Sends to ADDRESS:PORT from source port SOURCE over udp (three datagrams)
# or tcp (a connection attempt).
SEND = """
import socket, sys
kind, source, address, port = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if kind == "udp" else socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("", source))
s.settimeout(1)
try:
    if kind == "udp":
        for _ in range(3):
            s.sendto(b"probe", (address, port))
    else:
        s.connect((address, port))
except OSError as e:
    print(e)
"""

# A guest behind the client: a network namespace of its own on a veth link,
# whose traffic the client forwards with NAT, as for a container or a VM.
GUEST_NAT = """\
table ip guestnat {
	chain postrouting {
		type nat hook postrouting priority srcnat; policy accept;
		ip saddr 10.200.0.0/24 oifname != "gst0" masquerade
	}
}
"""

# A TCP echo service on the client, and a peer on the LAN (the server side
# of the link) that keeps one connection to it and reports, every 100 ms,
# whether a byte still comes back.
LAN_PORT = 2222
ECHO = """
import socket, threading
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("", %d))
srv.listen()
def echo(c):
    while True:
        b = c.recv(1)
        if not b:
            return
        c.sendall(b)
while True:
    threading.Thread(target=echo, args=(srv.accept()[0],), daemon=True).start()
""" % LAN_PORT
LAN_PEER = """
import socket, sys, time
s = socket.create_connection((sys.argv[1], %d), timeout=2)
s.settimeout(1)
while True:
    try:
        s.sendall(b"x")
        if s.recv(1) != b"x":
            raise OSError("closed")
        print("alive", flush=True)
    except OSError as e:
        print("dead:", e, flush=True)
        break
    time.sleep(0.1)
""" % LAN_PORT

# One name query over UDP to ADDRESS port 53; no answer is needed.
DNS_QUERY = """
import socket, sys
s = socket.socket(socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET, socket.SOCK_DGRAM)
query = bytes.fromhex("123401000001000000000000076578616d706c6503636f6d0000010001")
for _ in range(3):
    try:
        s.sendto(query, (sys.argv[1], 53))
    except OSError as e:  # dropped on the way out
        print(e)
"""

# The name server on the server side, on the link's gateway and on each VPN
# server's own address inside its tunnel: every one knows NAME (the outside
# address), only those inside the tunnels TUNNEL_NAME.
NAME = "outside.sandbox"
TUNNEL_NAME = "inside.tunnel.example"
TUNNEL_NAME_ADDR = "198.18.3.77"
NAME_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "name_server.py")

# A ping every 20 ms.
FAST_PING = ["ping", "-n", "-i", "0.02", "-W", "1"]

# How long NetworkManager may take to route over the link again once the
# tunnel is gone.
FALLBACK_SECONDS = 20


class KillSwitchTest(ProductCase):
    sandbox_options = {"ipv6": True, "dns": True}

    @classmethod
    def before_service(cls):
        sb = cls.sb
        sb.write(sb.path("server", "watch.nft"), WATCH)
        sb.server(["nft", "-f", sb.path("server", "watch.nft")])
        outside = "%s=%s" % (NAME, S.OUTSIDE_ADDR)
        inside = outside + ",%s=%s" % (TUNNEL_NAME, TUNNEL_NAME_ADDR)
        served = [S.GATEWAY_ADDR, outside]
        for _, _, _, name_server in TUNNELS:
            served += [name_server, inside]
        sb.daemon("name-server", ["/usr/bin/python3", NAME_SERVER] + served, side="server")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.sb.wait_for("the IPv6 link", lambda: cls.pings(S.OUTSIDE_ADDR6), timeout=15)

    def tearDown(self):
        sb = self.sb
        sb.quellor("killswitch", "lockdown", "off")
        sb.quellor("killswitch", "off")
        sb.quellor("disconnect")
        for name in ("udp", "tcp"):
            if sb._vpn_servers[name][0].poll() is not None:
                sb.start_vpn_server(name)
        self.assertNothingLeft()
        self.assertEqual(self.our_table(), "", "the kill switch's rules stayed")

    # ---- probes ---------------------------------------------------------

    @classmethod
    def pings(cls, address, count=1):
        res = cls.sb.client(["ping", "-n", "-c", str(count), "-i", "0.2", "-W", "1", address],
                            check=False)
        return res.returncode == 0

    def counters(self):
        out = self.sb.server(["nft", "-j", "list", "counters", "table", "inet", "watch"]).stdout
        found = {}
        for item in json.loads(out)["nftables"]:
            if "counter" in item:
                found[item["counter"]["name"]] = item["counter"]["packets"]
        return found

    def counted(self, action):
        """Runs `action`; gives what it returns and the packets each counter
        saw meanwhile."""
        before = self.counters()
        result = action()
        after = self.counters()
        return result, {k: after[k] - before[k] for k in after}

    def our_table(self):
        """The client side's table of the kill switch as nft lists it, empty
        when none (the relay's table, inet quellor_relay, is another)."""
        tables = self.sb.client(["nft", "list", "tables"]).stdout.splitlines()
        return "\n".join(t for t in tables if t.strip() == "table inet quellor")

    def resolv_conf(self):
        """The host's resolver configuration, which NetworkManager writes here."""
        return self.sb.client(["cat", "/etc/resolv.conf"]).stdout

    def name_servers(self):
        """The name servers NetworkManager has the host use now."""
        return [line.split()[1] for line in self.resolv_conf().splitlines() if line.startswith("nameserver ")]

    @contextlib.contextmanager
    def resolving(self):
        """The client's resolver asks the name servers NetworkManager has the
        host use now (the sandbox leaves it none otherwise)."""
        # Written from inside: the overlay of the client's /etc does not
        # show a file replaced beneath it.
        def write(text):
            self.sb.client(["tee", "/etc/resolv.conf"], input=text)
        written = self.resolv_conf()
        lines = ["nameserver " + a for a in self.name_servers()] + ["options timeout:1 attempts:1"]
        write("\n".join(lines) + "\n")
        try:
            yield
        finally:
            write(written)

    def excluded_lookup(self):
        """`quellor exclude getent` for NAME, with the packets counted: gives
        the address found (empty: none) and the counters' increments."""
        with self.resolving():
            found, seen = self.counted(lambda: self.sb.quellor("exclude", "getent", "ahostsv4", NAME))
        if found.returncode != 0:
            print("quellor exclude getent: exit %d %s%s" % (found.returncode, found.stdout, found.stderr))
        return found.stdout.split()[:1], seen

    def tunnel_gone(self):
        return "dev " + TUNNEL_DEVICE not in self.sb.client(["ip", "route", "get", S.OUTSIDE_ADDR]).stdout

    def send_as(self, user, kind, port):
        """Sends to the VPN server's address and `port` as `user`."""
        self.sb.client(["setpriv", "--reuid=" + user, "--regid=" + ("root" if user == "root" else "nogroup"),
                        "--clear-groups", "/usr/bin/python3", "-c", SEND, kind, str(PROBE_PORTS[user]),
                        S.LOCATION_ADDR, str(port)])

    def guest(self, argv, check=True):
        return self.sb.client(["ip", "netns", "exec", "guest"] + argv, check=check)

    def guest_pings(self, address, count=1):
        res = self.guest(["ping", "-n", "-c", str(count), "-i", "0.2", "-W", "1", address], check=False)
        return res.returncode == 0

    def add_guest(self):
        c = self.sb.client
        c(["ip", "netns", "add", "guest"])
        c(["ip", "link", "add", "gst0", "type", "veth", "peer", "name", "eth0", "netns", "guest"])
        c(["ip", "address", "add", "10.200.0.1/24", "dev", "gst0"])
        c(["ip", "link", "set", "gst0", "up"])
        self.guest(["ip", "link", "set", "lo", "up"])
        self.guest(["ip", "address", "add", "10.200.0.2/24", "dev", "eth0"])
        self.guest(["ip", "link", "set", "eth0", "up"])
        self.guest(["ip", "route", "add", "default", "via", "10.200.0.1"])
        c(["sysctl", "-q", "-w", "net.ipv4.ip_forward=1"])
        self.sb.client(["nft", "-f", "-"], input=GUEST_NAT)

    def remove_guest(self):
        c = self.sb.client
        c(["nft", "delete", "table", "ip", "guestnat"], check=False)
        c(["sysctl", "-q", "-w", "net.ipv4.ip_forward=0"], check=False)
        c(["ip", "netns", "delete", "guest"], check=False)

    def quellor_ok(self, *args):
        res = self.sb.quellor(*args)
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        return res.stdout

    def connect(self, server, protocol):
        out = self.quellor_ok("connect", server, protocol)
        self.assertIn("Success! Quellor Connected", out)

    def assertBlocked(self, seconds=3.0):
        """Nothing reaches the outside address, over either family, for a while."""
        def probe():
            deadline = time.time() + seconds
            answered = []
            while time.time() < deadline:
                answered += [a for a in (S.OUTSIDE_ADDR, S.OUTSIDE_ADDR6) if self.pings(a)]
            return answered
        answered, seen = self.counted(probe)
        self.assertEqual(answered, [], "answers while blocking")
        self.assertEqual((seen["direct4"], seen["direct6"]), (0, 0),
                         "packets reached the outside address over the link")

    def assertDirect(self):
        reached, seen = self.counted(lambda: self.pings(S.OUTSIDE_ADDR, 2))
        self.assertTrue(reached, "the outside address is not reachable directly")
        self.assertGreaterEqual(seen["direct4"], 2)

    def kill_server_and_wait(self, server_name):
        """The VPN server dies, then the client's OpenVPN gives up and the
        tunnel drops: NetworkManager routes over the link again."""
        self.sb.kill_vpn_server(server_name)
        # The client's OpenVPN keeps retrying with its device and routes in
        # place; ending it is the drop that sends traffic back to the link.
        for pid, name in self.sb.processes(side="client"):
            if name == "openvpn":
                os.kill(pid, signal.SIGKILL)
        self.sb.wait_for("the tunnel to drop", self.tunnel_gone, timeout=FALLBACK_SECONDS,
                         interval=0.5)

    # ---- tests ----------------------------------------------------------

    def test_setting_shown_and_kept(self):
        self.assertEqual(self.quellor_ok("killswitch"), "Kill switch: off\nLAN access: blocked\nLockdown: off\n")
        self.assertEqual(self.quellor_ok("killswitch", "on"), "Kill switch: on\n")
        self.assertEqual(self.quellor_ok("killswitch"), "Kill switch: on\nLAN access: blocked\nLockdown: off\n")
        # Nothing is wanted yet, so nothing is blocked.
        self.assertEqual(self.quellor_ok("status").splitlines()[-1],
                         "Kill switch: on, not blocking (no connection wanted)")
        self.assertEqual(self.our_table(), "")
        self.assertDirect()

    def test_tunnel_carries_everything_and_disconnect_opens_the_link(self):
        self.quellor_ok("killswitch", "on")
        for server, protocol, _, _ in TUNNELS:
            with self.subTest(protocol):
                self.connect(server, protocol)
                self.assertIn("table inet quellor", self.our_table())
                reached, seen = self.counted(lambda: self.pings(S.OUTSIDE_ADDR, 3))
                self.assertTrue(reached, "no answer through the tunnel")
                self.assertGreaterEqual(seen["tunnel4"], 3)
                self.assertEqual(seen["direct4"], 0)
                # Beside the tunnel nothing passes: not the gateway on the
                # link, not IPv6, which the tunnel does not carry.
                self.assertFalse(self.pings(S.GATEWAY_ADDR))
                answered6, seen6 = self.counted(lambda: self.pings(S.OUTSIDE_ADDR6))
                self.assertFalse(answered6)
                self.assertEqual(seen6["direct6"], 0)
                self.assertIn("Success! Quellor Disconnected", self.quellor_ok("disconnect"))
                self.assertEqual(self.our_table(), "")
                self.assertDirect()
                self.assertNothingLeft()

    def excluded_pings(self, *argv):
        """`quellor exclude` around a ping of the outside address (or `argv`)."""
        argv = argv or ("ping", "-n", "-c", "2", "-i", "0.2", "-W", "1", S.OUTSIDE_ADDR)
        res = self.sb.quellor("exclude", *argv)
        if res.returncode != 0:
            print("quellor exclude %s: %s%s" % (" ".join(argv), res.stdout, res.stderr))
        return res.returncode == 0

    def split_rules_left(self):
        """The routing rule of ours, for either family, the cgroup of ours,
        and the reverse-path check's setting when not as it was."""
        rules = [self.sb.client(["ip", family, "rule", "show"]).stdout for family in ("-4", "-6")]
        left = [r for r in rules if "lookup 20819" in r]
        found = self.sb.client(["find", "/sys/fs/cgroup", "-maxdepth", "2", "-name", "quellor-exclude*"],
                               check=False).stdout
        if self.sb.client(["sysctl", "-n", "net.ipv4.conf.all.src_valid_mark"]).stdout.strip() != "0":
            left.append("src_valid_mark")
        return left + found.split()

    def test_excluded_programs_and_subnets_go_around_the_tunnel_and_nothing_else(self):
        for killswitch in ("on", "off"):
            with self.subTest(killswitch=killswitch):
                self.quellor_ok("killswitch", killswitch)
                self.connect("Amsterdam", "openvpn160")
                # An excluded ping leaves over the link, and so does one of
                # its children; the rest still takes the tunnel.
                reached, seen = self.counted(self.excluded_pings)
                self.assertTrue(reached, "no answer to the excluded ping")
                self.assertGreaterEqual(seen["direct4"], 2)
                self.assertEqual(seen["tunnel4"], 0)
                # A strict reverse-path check, which routes the answers'
                # source by the tunnel, keeps them all the same.
                loose = self.sb.client(["sysctl", "-n", "net.ipv4.conf.all.rp_filter"]).stdout.strip()
                self.sb.client(["sysctl", "-q", "-w", "net.ipv4.conf.all.rp_filter=1"])
                try:
                    self.assertTrue(self.excluded_pings(), "no answer to the excluded ping under strict rp_filter")
                finally:
                    self.sb.client(["sysctl", "-q", "-w", "net.ipv4.conf.all.rp_filter=" + loose])
                reached, seen = self.counted(lambda: self.excluded_pings(
                    "sh", "-c", "ping -n -c 2 -i 0.2 -W 1 " + S.OUTSIDE_ADDR))
                self.assertTrue(reached)
                self.assertGreaterEqual(seen["direct4"], 2)
                reached, seen = self.counted(lambda: self.pings(S.OUTSIDE_ADDR, 2))
                self.assertTrue(reached)
                self.assertGreaterEqual(seen["tunnel4"], 2)
                self.assertEqual(seen["direct4"], 0)
                # An excluded TCP connection too.
                sent, seen = self.counted(lambda: self.sb.quellor(
                    "exclude", "/usr/bin/python3", "-c", SEND, "tcp", "0", S.OUTSIDE_ADDR, "9"))
                self.assertEqual(sent.returncode, 0, sent.stdout + sent.stderr)
                self.assertGreaterEqual(seen["direct4"], 1)
                # Its name look-ups keep to the tunnel's name server.
                found, seen = self.excluded_lookup()
                self.assertEqual(found, [S.OUTSIDE_ADDR])
                self.assertGreaterEqual(seen["dns_tunnel"], 1)
                self.assertEqual(seen["dns_direct"], 0)
                # Ended, the programs are off the list.
                self.sb.wait_for("the ended programs to leave the list",
                                 lambda: "Nothing is outside" in self.quellor_ok("split"), timeout=5)
                # A subnet outside the tunnel: everyone reaches it directly.
                self.quellor_ok("split", "subnet", "add", S.OUTSIDE_ADDR + "/32")
                reached, seen = self.counted(lambda: self.pings(S.OUTSIDE_ADDR, 2))
                self.assertTrue(reached)
                self.assertGreaterEqual(seen["direct4"], 2)
                self.assertEqual(seen["tunnel4"], 0)
                self.assertIn("Split tunnel: 1 subnet outside the tunnel", self.quellor_ok("status"))
                self.quellor_ok("split", "subnet", "remove", S.OUTSIDE_ADDR + "/32")
                reached, seen = self.counted(lambda: self.pings(S.OUTSIDE_ADDR, 2))
                self.assertGreaterEqual(seen["tunnel4"], 2)
                self.assertEqual(seen["direct4"], 0)
                # IPv6, which the tunnel does not carry, reaches the outside
                # for an excluded program only.
                reached6, seen6 = self.counted(lambda: self.excluded_pings(
                    "ping", "-6", "-n", "-c", "2", "-i", "0.2", "-W", "1", S.OUTSIDE_ADDR6))
                self.assertTrue(reached6)
                self.assertGreaterEqual(seen6["direct6"], 2)
                self.assertFalse(self.pings(S.OUTSIDE_ADDR6))
                self.assertIn("Success! Quellor Disconnected", self.quellor_ok("disconnect"))
                self.assertEqual(self.split_rules_left(), [])
                self.assertNothingLeft()

    def test_the_tunnels_name_servers_alone_while_it_is_up(self):
        # NetworkManager writes /etc/resolv.conf: the host's own name server
        # before, the tunnel's alone while it is up, and the host's own file
        # back as it was after.
        own = self.resolv_conf()
        self.assertEqual(self.name_servers(), [S.GATEWAY_ADDR])
        getent = lambda: self.sb.client(["getent", "hosts", TUNNEL_NAME], check=False)
        self.assertNotEqual(getent().returncode, 0, "the name resolves without the tunnel")
        for server, protocol, _, name_server in TUNNELS:
            with self.subTest(protocol):
                self.connect(server, protocol)
                self.assertEqual(self.name_servers(), [name_server])
                state = json.loads(self.quellor_ok("status", "--json"))
                self.assertEqual(state["resolver"], "resolv.conf")
                self.assertNotIn("managed outside NetworkManager", self.quellor_ok("status"))
                # A name only the tunnel's name server knows resolves, and
                # no query goes on the link.
                found, seen = self.counted(getent)
                self.assertEqual(found.stdout.split(), [TUNNEL_NAME_ADDR, TUNNEL_NAME], found.stderr)
                self.assertEqual(seen["dns_direct"], 0, "a query left on the link")
                self.quellor_ok("disconnect")
                self.assertEqual(self.resolv_conf(), own)
        self.assertIn("query from 198.19.", self.sb.log("name-server"))

    def test_an_ipv6_name_server_of_the_users_is_the_one_asked(self):
        # NetworkManager refuses a profile whose ignored IPv6 has name
        # servers: the connect must still go through.
        v6 = "2001:db8:3::53"
        self.assertEqual(self.quellor_ok("dns", "set", v6, S.OUTSIDE_ADDR), "DNS: %s, %s (yours)\n" % (v6, S.OUTSIDE_ADDR))
        try:
            own = self.resolv_conf()
            self.connect("Amsterdam", "openvpn160")
            self.assertEqual(sorted(self.name_servers()), sorted([v6, S.OUTSIDE_ADDR]))
            # The tunnel carries no IPv6 here: the query to it goes nowhere,
            # and not out on the link.
            out, seen = self.counted(lambda: self.sb.client(["/usr/bin/python3", "-c", DNS_QUERY, v6]).stdout)
            self.assertIn("not permitted", out)
            self.assertEqual((seen["dns_direct"], seen["direct6"]), (0, 0), "a query left on the link")
            self.quellor_ok("disconnect")
            self.assertEqual(self.resolv_conf(), own)
        finally:
            self.quellor_ok("dns", "clear")
            self.quellor_ok("disconnect")

    def test_the_users_name_servers_through_the_tunnel_alone(self):
        # A server on the LAN is refused while LAN access is blocked.
        res = self.sb.quellor("dns", "set", S.GATEWAY_ADDR)
        self.assertEqual(res.returncode, 1, res.stdout + res.stderr)
        self.assertIn("is on the LAN, which is blocked", res.stdout + res.stderr)
        self.assertEqual(self.quellor_ok("dns", "set", S.OUTSIDE_ADDR), "DNS: %s (yours)\n" % S.OUTSIDE_ADDR)
        try:
            self.connect("Amsterdam", "openvpn160")
            self.assertEqual(self.name_servers(), [S.OUTSIDE_ADDR])
            self.assertIn("DNS: %s (yours)" % S.OUTSIDE_ADDR, self.quellor_ok("status"))
            query = lambda address: self.sb.client(["/usr/bin/python3", "-c", DNS_QUERY, address]).stdout
            _, seen = self.counted(lambda: query(S.OUTSIDE_ADDR))
            self.assertGreaterEqual(seen["tunnel4"], 3, "the queries did not come through the tunnel")
            self.assertEqual((seen["dns_direct"], seen["direct4"]), (0, 0), "a query left on the link")
            # Neither the VPN's name server nor the LAN's is asked.
            for other in (S.UDP_TUNNEL_SERVER, S.GATEWAY_ADDR):
                with self.subTest(other):
                    out, seen = self.counted(lambda: query(other))
                    self.assertIn("not permitted", out)
                    self.assertEqual(seen["dns_direct"], 0)
        finally:
            self.quellor_ok("dns", "clear")
            self.quellor_ok("disconnect")

    def test_only_the_users_that_carry_the_tunnel_reach_the_server(self):
        self.quellor_ok("killswitch", "on")
        for server, protocol, _, _ in TUNNELS:
            with self.subTest(protocol):
                # Root's tunnel comes up: its OpenVPN, or the relay, may pass.
                self.connect(server, protocol)
                self.assertPings(S.OUTSIDE_ADDR)
                kind, port = ("udp", 1194) if protocol == "openvpn160" else ("tcp", 443)
                _, seen = self.counted(lambda: [self.send_as(u, kind, port) for u in ("nobody", "root")])
                self.assertEqual(seen["nobody_to_server"], 0, "another user reached the server")
                self.assertGreater(seen["root_to_server"], 0, "the counter sees no probe at all")
                self.quellor_ok("disconnect")

    def test_latency_probes_pass_the_kill_switch_by_the_link_alone(self):
        self.quellor_ok("killswitch", "on")
        self.connect("Amsterdam", "openvpn160")
        # Oslo's address lies behind the tunnel's routes: its echo is
        # counted where it arrives, and its answer never comes.
        out, seen = self.counted(lambda: self.quellor_ok("server", "list", "--latency"))
        answered = [line.split(" ", 1)[1].rsplit(" ", 2)[0] for line in out.splitlines()[1:] if line.endswith(" ms")]
        self.assertEqual(answered, ["Amsterdam", "Frankfurt", "Montreal"], out)
        self.assertTrue(out.splitlines()[-1].endswith("Oslo no answer"), out)
        self.assertGreater(seen["probe_direct"], 0, "the probe did not leave by the link")
        self.assertEqual(seen["probe_tunnel"], 0, "the probe went through the tunnel")
        # Anything else to that address goes through the tunnel or nowhere.
        _, plain = self.counted(lambda: self.pings(S.DEAD_ADDR))
        self.assertEqual(plain["probe_direct"], 0, "a plain ping left beside the tunnel")
        self.quellor_ok("disconnect")

    def test_a_guest_behind_the_host_goes_through_the_tunnel_or_nowhere(self):
        self.add_guest()
        try:
            reached, seen = self.counted(lambda: self.guest_pings(S.OUTSIDE_ADDR, 2))
            self.assertTrue(reached, "the guest does not reach out with the switch off")
            self.assertGreaterEqual(seen["direct4"], 2, "the counters do not see the guest")
            self.quellor_ok("killswitch", "on")
            self.connect("Amsterdam", "openvpn160")
            reached, seen = self.counted(lambda: self.guest_pings(S.OUTSIDE_ADDR, 3))
            self.assertTrue(reached, "the guest does not reach out through the tunnel")
            self.assertGreaterEqual(seen["tunnel4"], 3)
            self.assertEqual(seen["direct4"], 0)
            self.kill_server_and_wait("udp")
            reached, seen = self.counted(lambda: self.guest_pings(S.OUTSIDE_ADDR, 3))
            self.assertFalse(reached)
            self.assertEqual(seen["direct4"], 0, "the guest's packets left on the link")
        finally:
            self.remove_guest()

    def test_lan_connections_while_blocking(self):
        # (LAN access, whether a connection from the LAN lives on and new
        # ones open once the kill switch blocks)
        rows = [("block", False), ("allow", True)]
        for lan, lives in rows:
            with self.subTest(lan=lan):
                self.quellor_ok("killswitch", "lan", lan)
                echo = self.sb.daemon("lan-echo", ["/usr/bin/python3", "-c", ECHO])
                self.sb.wait_for("the echo service", lambda: ":%d" % LAN_PORT in
                                 self.sb.client(["ss", "-Hltn"]).stdout)
                peer = self.sb.daemon("lan-peer", ["/usr/bin/python3", "-c", LAN_PEER, S.CLIENT_ADDR], side="server")
                try:
                    self.sb.wait_for("the LAN peer's connection", lambda: "alive" in self.sb.log("lan-peer"))
                    self.quellor_ok("killswitch", "on")
                    self.connect("Amsterdam", "openvpn160")
                    time.sleep(2)
                    last = self.sb.log("lan-peer").splitlines()[-1]
                    self.assertEqual(last == "alive", lives, last)
                    fresh = self.sb.server(["/usr/bin/python3", "-c", "import socket, sys; socket.create_connection("
                                            "(sys.argv[1], %d), timeout=2)" % LAN_PORT, S.CLIENT_ADDR],
                                           check=False)
                    self.assertEqual(fresh.returncode == 0, lives, fresh.stderr)
                    self.assertEqual(self.pings(S.GATEWAY_ADDR), lives)
                finally:
                    self.sb.stop_daemon(peer)
                    self.sb.stop_daemon(echo)
                    self.quellor_ok("killswitch", "off")
                    self.quellor_ok("killswitch", "lan", "block")
                    self.quellor_ok("disconnect")

    def test_the_kernel_holds_the_table_through_flushes_deletes_and_a_crash(self):
        self.quellor_ok("killswitch", "on")
        self.connect("Amsterdam", "openvpn160")

        def while_pinging(act):
            pinger = self.sb.daemon("fast-ping", FAST_PING + ["-w", "4", S.OUTSIDE_ADDR])
            time.sleep(1)
            act()
            pinger.wait(timeout=10)
            self.sb.stop_daemon(pinger)

        def flushes_and_deletes():
            for _ in range(10):
                # What `systemctl reload nftables` runs: the service's own
                # table stays, in force throughout.
                self.sb.client(["nft", "flush", "ruleset"])
                deleted = self.sb.client(["nft", "delete", "table", "inet", "quellor"], check=False)
                self.assertNotEqual(deleted.returncode, 0, "another process deleted the service's table")
                self.assertIn("table inet quellor", self.our_table())
                time.sleep(0.1)
        # Connected: the tunnel carries the pings throughout.
        _, seen = self.counted(lambda: while_pinging(flushes_and_deletes))
        print("connected, 10 flushes and 10 deletes: %d packets on the link" % seen["direct4"])
        self.assertEqual(seen["direct4"], 0, "packets left on the link across the flushes and deletes")
        self.assertTrue(self.pings(S.UDP_TUNNEL_SERVER), "the tunnel stopped carrying")
        # Blocking: the tunnel is gone, and the table alone keeps the link clean.
        self.kill_server_and_wait("udp")
        self.assertBlocked(seconds=1)
        state = json.loads(self.quellor_ok("status", "--json"))
        self.assertEqual(state["firewall"], {"owned": True, "persistent": True, "backstop": False})
        self.assertIn("blocking traffic outside the VPN (held by the kernel)", self.quellor_ok("status"))
        _, seen = self.counted(lambda: while_pinging(flushes_and_deletes))
        print("blocking, 10 flushes and 10 deletes: %d packets on the link" % seen["direct4"])
        self.assertEqual(seen["direct4"], 0, "packets left on the link across the flushes and deletes")
        self.assertNotIn("Firewall table of the kill switch had gone", self.sb.log("quellorservice"))

        def crash_and_start():
            self.sb.service.kill()  # SIGKILL: the table outlives its owner
            self.sb.service.wait()
            self.sb.service = None
            self.assertIn("table inet quellor", self.our_table())
            time.sleep(1)
            self.sb.start_service()
        _, seen = self.counted(lambda: while_pinging(crash_and_start))
        print("service killed and started: %d packets on the link" % seen["direct4"])
        self.assertEqual(seen["direct4"], 0, "packets left on the link while the service was down")
        state = json.loads(self.quellor_ok("status", "--json"))
        self.assertEqual((state["blocking"], state["wanted"]), (True, True))
        self.assertTrue(state["firewall"]["owned"], "the next start did not take the table over")
        self.sb.quellor("disconnect")
        self.assertEqual(self.our_table(), "")
        self.sb.start_vpn_server("udp")

    def test_switch_off_connected_keeps_dns_and_ipv6_off_the_link(self):
        # (what is sent, the counter that sees it on the link)
        rows = [
            ("DNS to the LAN resolver", lambda: self.sb.client(["/usr/bin/python3", "-c", DNS_QUERY,
                                                                S.GATEWAY_ADDR]), "dns_direct"),
            ("IPv6 to an outside address", lambda: self.pings(S.OUTSIDE_ADDR6, 2), "direct6"),
        ]
        # Before the connect both leave on the link: the counters see them.
        for name, send, counter in rows:
            with self.subTest(name, connected=False):
                _, seen = self.counted(send)
                self.assertGreater(seen[counter], 0, "the counter does not see it")
        for server, protocol, _, _ in TUNNELS:
            self.connect(server, protocol)
            for name, send, counter in rows:
                with self.subTest(name, protocol=protocol):
                    _, seen = self.counted(send)
                    self.assertEqual(seen[counter], 0, "it left on the link")
            self.assertIn("Kill switch: off", self.quellor_ok("status"))
            self.quellor_ok("disconnect")
            self.assertEqual(self.our_table(), "")

    def test_dead_server_leaks_without_the_kill_switch(self):
        # The test can see a leak: the same failure with the switch off.
        self.connect("Amsterdam", "openvpn160")
        self.kill_server_and_wait("udp")
        reached, seen = self.counted(lambda: self.pings(S.OUTSIDE_ADDR, 2))
        self.assertTrue(reached)
        self.assertGreaterEqual(seen["direct4"], 2)

    def test_dead_server_blocks_until_disconnect(self):
        self.quellor_ok("killswitch", "on")
        for server, protocol, server_name, _ in TUNNELS[:2]:
            with self.subTest(protocol):
                self.connect(server, protocol)
                self.kill_server_and_wait(server_name)
                # What leaked without the switch: the route back to the link.
                self.assertEqual(routes(self.sb)[0], BASE_ROUTES[0])
                self.assertBlocked()
                # NetworkManager may have ended the connection itself; the
                # disconnect lifts the rules either way.
                self.sb.quellor("disconnect")
                self.assertDirect()
                self.sb.start_vpn_server(server_name)
                self.assertNothingLeft()

    def test_lockdown_blocks_while_disconnected_and_stopped_and_lets_a_connect_through(self):
        self.assertEqual(self.quellor_ok("killswitch", "lockdown", "on"), "Lockdown: on\n")
        self.assertBlocked()
        self.assertIn("Lockdown: blocking everything outside the VPN (not connected)",
                      self.quellor_ok("status").splitlines())
        # An excluded program still leaves, and resolves names with the
        # host's name server; nothing else does.
        reached, seen = self.counted(self.excluded_pings)
        self.assertTrue(reached, "no answer to the excluded ping")
        self.assertGreaterEqual(seen["direct4"], 2)
        found, seen = self.excluded_lookup()
        self.assertEqual(found, [S.OUTSIDE_ADDR])
        self.assertGreaterEqual(seen["dns_direct"], 1)
        with self.resolving():
            self.assertNotEqual(self.sb.client(["getent", "ahostsv4", NAME], check=False).returncode, 0)
        self.sb.wait_for("the ended programs to leave the list",
                         lambda: "Nothing is outside" in self.quellor_ok("split"), timeout=5)
        # The account service's own exchange still passes.
        self.assertEqual(self.sb.quellor("refresh").returncode, 0)
        self.sb.stop_service()
        self.assertBlocked(seconds=1)  # no service at all: the rules stay
        self.sb.start_service()
        self.assertBlocked()
        self.connect("Amsterdam", "openvpn160")
        reached, seen = self.counted(lambda: self.pings(S.OUTSIDE_ADDR, 3))
        self.assertTrue(reached, "no answer through the tunnel")
        self.assertEqual(seen["direct4"], 0)
        self.quellor_ok("disconnect")
        self.assertBlocked()
        self.assertEqual(self.quellor_ok("killswitch", "lockdown", "off"), "Lockdown: off\n")
        self.assertDirect()

    def test_blocking_survives_a_service_restart_until_switched_off(self):
        self.quellor_ok("killswitch", "on")
        self.connect("Amsterdam", "openvpn160")
        self.kill_server_and_wait("udp")
        self.assertBlocked()
        self.sb.stop_service()
        self.assertBlocked(seconds=1)  # no service at all: the rules stay
        self.sb.start_service()
        self.assertIn("table inet quellor", self.our_table())
        self.assertBlocked()
        state = json.loads(self.quellor_ok("status", "--json"))
        self.assertEqual((state["killswitch"], state["blocking"]), (True, True))
        self.assertEqual(self.quellor_ok("killswitch", "off"), "Kill switch: off\n")
        # The connection is still wanted (the service keeps trying it): the
        # leak guard takes the kill switch's place and plain traffic goes
        # out directly again; disconnect lifts the guard too.
        self.assertIn("table inet quellor", self.our_table())
        self.assertDirect()
        self.sb.quellor("disconnect")
        self.assertEqual(self.our_table(), "")
        self.assertTrue(self.pings(S.OUTSIDE_ADDR6))


if __name__ == "__main__":
    unittest.main()
