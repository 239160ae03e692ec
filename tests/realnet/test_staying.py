"""A connection the user wants stays up against real NetworkManager and
OpenVPN: after the client's OpenVPN dies, the VPN server is away for a
while, the link goes down and up, or the service itself is killed, the
service brings the tunnel back by itself; and a change of the selection
while connected never drops the running tunnel. Each row prints what the
status said during the outage and how long until the tunnel carried
traffic again. With the kill switch on, the rows of an outage the host's
link survives run again while the host keeps sending to an outside
address: not one packet of it may reach the physical link."""

import json
import os
import re
import signal
import subprocess
import sys
import time
import uuid

import product as P
import sandbox as S
import test_killswitch as K
from realnet import ProductCase, tun_devices

SERVER, PROTOCOL, VPN_SERVER, TUNNEL_SERVER = "Amsterdam", "openvpn160", "udp", S.UDP_TUNNEL_SERVER
# The longest a recovery may take: the first retry comes at once, the
# next ones after 1, 2, 4 ... s.
RECOVERY_LIMIT = 30.0
# Drops what the UDP tunnel carries, on the server's side (to the server
# there or routed through).
SILENCE = ("table inet silence {\n"
           "  chain input {\n    type filter hook input priority -10;\n    udp dport 1194 drop\n  }\n"
           "  chain forward {\n    type filter hook forward priority -10;\n    udp dport 1194 drop\n  }\n}\n")


# How long the idle row leaves the tunnel alone: past the first probe of
# an idle tunnel (one per 25 s).
IDLE = 30


def tunnel_index(sb):
    """The index of our tunnel's device ("12" of "12: quellor0: ...")."""
    out = sb.client(["ip", "-o", "link", "show", "type", "tun"]).stdout
    return [line.split(":")[0] for line in out.splitlines() if ": quellor" in line]


class StayingConnectedTest(ProductCase):
    def setUp(self):
        res = self.sb.quellor("connect", SERVER, PROTOCOL)
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        self.assertPings(TUNNEL_SERVER)

    def tearDown(self):
        self.sb.quellor("disconnect")
        self.assertNothingLeft(timeout=15)

    def state(self):
        res = self.sb.quellor("status", "--json")
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        return json.loads(res.stdout)

    def pings_once(self):
        return self.sb.client(["ping", "-c", "1", "-W", "1", TUNNEL_SERVER], check=False).returncode == 0

    def recover(self, name, outage=None):
        """Runs `outage` (it ends the cause), then measures until a ping
        crosses the tunnel again; returns (seconds, states seen meanwhile)."""
        seen = []
        if outage:
            outage(seen)
        start = time.monotonic()
        while not self.pings_once():
            state = self.state()
            if not seen or seen[-1] != state["state"]:
                seen.append(state["state"])
            self.assertLess(time.monotonic() - start, RECOVERY_LIMIT,
                            "%s: no traffic through the tunnel again; states %s" % (name, seen))
        took = time.monotonic() - start
        print("\n%s: traffic again %.1f s after the cause ended; status during the outage: %s"
              % (name, took, seen), file=sys.stderr)
        self.assertEqual(self.state()["target"]["state"], "connected")
        return took, seen

    def wait_state(self, wanted, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            state = self.state()["state"]
            if state in wanted:
                return state
            time.sleep(0.1)
        self.fail("the status never said %s" % (wanted,))

    def test_client_openvpn_killed(self):
        def kill(seen):
            pids = [pid for pid, name in self.sb.processes(side="client") if name == "openvpn"]
            self.assertTrue(pids)
            for pid in pids:
                self.sb.client(["kill", "-9", str(pid)])
            # A drop is noticed within 2 s.
            seen.append(self.wait_state({"reconnecting", "connecting", "waiting for network", "connected"}))
        self.recover("client OpenVPN killed", kill)

    def test_vpn_server_away_for_10_seconds(self):
        def away(seen):
            self.sb.kill_vpn_server(VPN_SERVER)
            # Something is sent through the tunnel and nothing comes back.
            pinger = subprocess.Popen(self.sb.client_argv(["ping", "-i", "0.5", "-W", "1", TUNNEL_SERVER]),
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                end = time.monotonic() + 10
                while time.monotonic() < end:
                    state = self.state()["state"]
                    if not seen or seen[-1] != state:
                        seen.append(state)
                    time.sleep(0.5)
            finally:
                pinger.send_signal(signal.SIGINT)
                pinger.wait()
            self.sb.start_vpn_server(VPN_SERVER)
        self.recover("VPN server away for 10 s", away)

    def test_link_down_and_up(self):
        def bounce(seen):
            self.sb.client(["ip", "link", "set", "veth0", "down"])
            seen.append(self.wait_state({"reconnecting", "waiting for network"}))
            self.sb.client(["ip", "link", "set", "veth0", "up"])
        self.recover("link down and up", bounce)

    def test_service_killed_with_a_connection_wanted(self):
        def restart(seen):
            self.sb.service.kill()
            self.sb.service.wait()
            self.sb.service = None
            self.sb.start_service()
        took, _ = self.recover("service killed and started again", restart)
        self.assertEqual(self.state()["state"], "connected")

    def test_server_set_while_connected_keeps_the_tunnel(self):
        # A ping every 20 ms through the tunnel while the selection changes.
        pinger = subprocess.Popen(self.sb.client_argv(["ping", "-i", "0.02", "-c", "250", "-W", "1",
                                                       TUNNEL_SERVER]),
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        time.sleep(1)
        res = self.sb.quellor("server", "set", "Frankfurt")
        out, _ = pinger.communicate(timeout=60)
        self.assertEqual(res.returncode, 0, res.stdout)
        self.assertIn("Connected to Amsterdam now; Frankfurt is used from the next connect", res.stdout)
        self.assertIn(" 0% packet loss", out)
        self.assertEqual(pinger.returncode, 0, out)
        self.assertEqual(self.state()["server"], "Amsterdam")
        # The next connect takes the new selection at once.
        res = self.sb.quellor("connect")
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        self.assertEqual(self.state()["server"], "Frankfurt")
        self.assertTrue(tun_devices(self.sb))
        self.sb.quellor("server", "set", SERVER)


    def test_connect_while_connected_changes_nothing(self):
        # A ping every 20 ms through the tunnel while the user connects to
        # the target already up: not one is lost, the device stays.
        before = tun_devices(self.sb)
        pinger = subprocess.Popen(self.sb.client_argv(["ping", "-i", "0.02", "-c", "150", "-W", "1",
                                                       TUNNEL_SERVER]),
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        time.sleep(0.5)
        res = self.sb.quellor("connect", SERVER, PROTOCOL)
        out, _ = pinger.communicate(timeout=60)
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        self.assertIn(" 0% packet loss", out)
        self.assertEqual(self.state()["state"], "connected")
        self.assertEqual(tun_devices(self.sb), before)

    def test_probes_answered_and_an_idle_tunnel_kept(self):
        # The service's echoes through the tunnel are answered on this
        # network (through the rules, when the kill switch is on): the
        # round trip is a real figure, and an idle tunnel with a live server
        # stays as it is.
        before = tunnel_index(self.sb)
        deadline = time.monotonic() + 5
        while self.state()["health"]["roundTrip"] < 0:
            self.assertLess(time.monotonic(), deadline, "no probe answered: %s" % self.state())
            time.sleep(0.2)
        time.sleep(IDLE)
        state = self.state()
        self.assertEqual((state["state"], state.get("attempt", 0)), ("connected", 0), state)
        self.assertEqual(tunnel_index(self.sb), before, "the idle tunnel was restarted")
        self.assertGreaterEqual(state["health"]["roundTrip"], 0, state)
        self.assertLessEqual(state["health"]["lastHeard"], 26, state)
        print("\nidle %d s: round trip %s ms, last heard %s s ago"
              % (IDLE, state["health"]["roundTrip"], state["health"]["lastHeard"]), file=sys.stderr)

    def other_vpn(self):
        """A second VPN profile of the host's own ("Other", over the TCP
        server, another device), loaded; the Quellor profile is Amsterdam's
        again afterwards."""
        res = self.sb.quellor("connect", "Frankfurt", "openvpn256")
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        folder = self.sb.path("client", "nm-etc", "system-connections")
        name = next(n for n in os.listdir(folder) if n.startswith("Quellor"))
        with open(os.path.join(folder, name)) as f:
            text = f.read()
        text = re.sub(r"(?m)^id=.*$", "id=Other", text)
        text = re.sub(r"(?m)^uuid=.*$", "uuid=" + str(uuid.uuid4()), text)
        text = text.replace("[ipv4]\n", "[ipv4]\nnever-default=true\n", 1)
        self.sb.write(os.path.join(folder, "Other.nmconnection"), text, mode=0o600)
        self.addCleanup(self.sb.client, ["nmcli", "connection", "delete", "id", "Other"], False)
        self.sb.client(["nmcli", "connection", "load", "/etc/NetworkManager/system-connections/Other.nmconnection"])
        res = self.sb.quellor("connect", SERVER, PROTOCOL)
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        self.assertPings(TUNNEL_SERVER)

    def test_another_vpn_up_and_down_is_not_ours(self):
        # Another VPN of the host comes and goes while ours carries a ping
        # every 20 ms: not one is lost, and no attempt is made.
        self.other_vpn()
        # Ours is the newest device: the one the switch before left may
        # still be going.
        ours = max(tunnel_index(self.sb), key=int)
        pinger = subprocess.Popen(self.sb.client_argv(["ping", "-i", "0.02", "-c", "400", "-W", "1",
                                                       TUNNEL_SERVER]),
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        time.sleep(0.5)
        up = self.sb.client(["nmcli", "--wait", "30", "connection", "up", "id", "Other"], check=False)
        self.assertEqual(up.returncode, 0, up.stdout + up.stderr)
        self.assertGreater(len(tun_devices(self.sb)), 1)
        down = self.sb.client(["nmcli", "connection", "down", "id", "Other"], check=False)
        self.assertEqual(down.returncode, 0, down.stdout + down.stderr)
        out, _ = pinger.communicate(timeout=60)
        self.assertIn(" 0% packet loss", out)
        state = self.state()
        self.assertEqual((state["state"], state.get("attempt", 0)), ("connected", 0), state)
        self.assertIn(ours, tunnel_index(self.sb))

    def test_networkmanager_restarted(self):
        # NetworkManager stopped and started again while connected: the
        # service connects again once it is back.
        # (The status cannot be read while NetworkManager is away.)
        def restart(seen):
            self.sb.stop_daemon(self.sb.nm)
            time.sleep(2)
            self.sb.nm = self.sb.daemon("NetworkManager", ["NetworkManager", "--no-daemon", "--debug"])
            self.sb.client(["nm-online", "-s", "-q", "-t", "20"], check=False)
        self.recover("NetworkManager stopped and started", restart)

    def test_silent_server_heard_within_seconds(self):
        # The server's side drops what the tunnel carries, while a ping
        # runs: the status says so within seconds, and the tunnel is back
        # once the rule goes.
        silence = self.sb.path("server", "silence.nft")
        self.sb.write(silence, SILENCE)
        self.addCleanup(self.sb.server, ["nft", "delete", "table", "inet", "silence"], False)
        pinger = subprocess.Popen(self.sb.client_argv(["ping", "-i", "0.2", "-W", "1", TUNNEL_SERVER]),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.sb.server(["nft", "-f", silence])
            start = time.monotonic()
            time.sleep(1)
            self.assertFalse(self.pings_once(), "the rule did not silence the server")
            try:
                self.wait_state({"reconnecting", "connecting"}, timeout=20)
            except AssertionError:
                said = [l for l in self.sb.log("quellorservice").splitlines() if " | GET " not in l]
                self.fail("never reconnecting; the service said:\n" + "\n".join(said[-40:]))
            heard = time.monotonic() - start
            print("\nsilent server: reconnecting %.1f s after it fell silent" % heard, file=sys.stderr)
            # The watch's part is about 5 s (2 s unanswered, 3 probes); the
            # rest is this test's own ping and the status polls.
            self.assertLess(heard, 12.0)
            state = self.state()
            self.assertEqual(state["target"]["state"], "connected")
        finally:
            pinger.send_signal(signal.SIGINT)
            pinger.wait()

        def back(seen):
            self.sb.server(["nft", "delete", "table", "inet", "silence"])
        took, _ = self.recover("silent server back", back)
        self.assertLess(took, RECOVERY_LIMIT)
        health = self.state()["health"]
        self.assertGreaterEqual(health["lastHeard"], -1)


class StayingConnectedBehindTheKillSwitchTest(StayingConnectedTest):
    """The rows above with the kill switch on, counting on the server side
    what reaches the outside address over the physical link while the host
    pings it every 50 ms, from before the outage until traffic flows again."""

    # The link itself goes away there, and a change of the selection is no
    # outage: nothing to count in either.
    test_link_down_and_up = None
    test_server_set_while_connected_keeps_the_tunnel = None
    test_connect_while_connected_changes_nothing = None
    # The other VPN's server is outside the tunnel: the kill switch blocks it.
    test_another_vpn_up_and_down_is_not_ours = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        sb = cls.sb
        sb.write(sb.path("server", "watch.nft"), K.WATCH)
        sb.server(["nft", "-f", sb.path("server", "watch.nft")])
        res = sb.quellor("killswitch", "on")
        if res.returncode != 0:
            cls.tearDownClass()
            raise RuntimeError("kill switch not on:\n" + res.stdout + res.stderr)

    def tearDown(self):
        super().tearDown()
        tables = self.sb.client(["nft", "list", "tables"]).stdout.splitlines()
        # The relay's table (inet quellor_relay) may stay; the kill switch's may not.
        self.assertNotIn("table inet quellor", tables, "the kill switch's rules stayed after the disconnect")

    def direct(self):
        """Packets that reached the outside address over the physical link."""
        out = self.sb.server(["nft", "-j", "list", "counter", "inet", "watch", "direct4"]).stdout
        return next(item["counter"]["packets"] for item in json.loads(out)["nftables"] if "counter" in item)

    def recover(self, name, outage=None):
        before = self.direct()
        pinger = subprocess.Popen(self.sb.client_argv(["ping", "-n", "-i", "0.05", "-W", "1", S.OUTSIDE_ADDR]),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            result = super().recover(name + ", kill switch on", outage)
        finally:
            pinger.send_signal(signal.SIGINT)
            pinger.wait()
        self.assertEqual(self.direct() - before, 0, "%s: packets on the physical link" % name)
        return result
