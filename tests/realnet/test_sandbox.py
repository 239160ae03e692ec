"""The sandbox itself, with hand-written profiles: the VPN servers accept
NetworkManager's OpenVPN over UDP, over TCP and through a TLS relay, and a
connection that goes down leaves nothing behind."""

import os
import time
import unittest
import uuid

import sandbox as S
from realnet import SandboxCase


def openvpn_profile_text(host, port, tcp, ciphers, auth):
    return """\
[connection]
id=Quellor
uuid=%s
type=vpn
autoconnect=false

[vpn]
service-type=org.freedesktop.NetworkManager.openvpn
connection-type=password
username=%s
password-flags=0
ca=/etc/quellor/ca.crt
remote=%s
port=%d
proto-tcp=%s
dev-type=tun
data-ciphers=%s
auth=%s
timeout=10

[vpn-secrets]
password=%s

[ipv4]
method=auto

[ipv6]
method=ignore
""" % (uuid.uuid4(), S.VPN_USER, host, port, "yes" if tcp else "no", ciphers, auth,
       S.VPN_PASSWORD)


class SandboxTest(SandboxCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        with open(cls.sb.path("certs", "ca.crt")) as f:
            cls.sb.write_client_file("/etc/quellor/ca.crt", f.read())
    def up_down(self, profile, target, relayed=False):
        sb = self.sb
        sb.write_client_file("/etc/NetworkManager/system-connections/Quellor", profile, 0o600)
        sb.client(["nmcli", "connection", "reload"])
        up = sb.client(["nmcli", "connection", "up", "id", "Quellor"], check=False)
        self.assertEqual(up.returncode, 0, up.stdout + up.stderr)
        if relayed:
            # The relay's own traffic must leave beside the tunnel, not into it.
            sb.client(["ip", "route", "add", S.LOCATION_ADDR + "/32", "via", S.GATEWAY_ADDR,
                       "dev", "veth0"])
            sb.client(["ip", "route", "del", "127.0.0.1/32"])
        self.assertPings(target)
        down = sb.client(["nmcli", "connection", "down", "id", "Quellor"], check=False)
        self.assertEqual(down.returncode, 0, down.stdout + down.stderr)
        if relayed:
            sb.client(["ip", "route", "del", S.LOCATION_ADDR + "/32"])

    def test_openvpn_over_udp_tcp_and_relay(self):
        relay_conf = self.sb.path("client", "relay.conf")
        self.sb.write(relay_conf, "foreground = yes\npid =\n[relay]\nclient = yes\n"
                      "accept = 127.0.0.1:%d\nconnect = %s:443\n" % (S.SCINTRA_PORT, S.LOCATION_ADDR))
        cases = [
            ("udp", S.LOCATION_ADDR, 1194, False, "AES-128-CBC", "SHA1", S.UDP_TUNNEL_SERVER),
            ("tcp", S.LOCATION_ADDR, 443, True, "AES-256-GCM", "SHA256", S.TCP_TUNNEL_SERVER),
            ("relay", "127.0.0.1", S.SCINTRA_PORT, True, "AES-256-GCM", "SHA256", S.RELAY_TUNNEL_SERVER),
        ]
        for name, host, port, tcp, ciphers, auth, target in cases:
            with self.subTest(name):
                relay = None
                if name == "relay":
                    relay = self.sb.daemon("relay", ["stunnel4", relay_conf])
                    self.sb.wait_for("the relay", lambda: "127.0.0.1:%d" % S.SCINTRA_PORT in
                                     self.sb.client(["ss", "-Hltn"]).stdout)
                self.up_down(openvpn_profile_text(host, port, tcp, ciphers, auth), target,
                             relayed=relay is not None)
                if relay:
                    self.sb.stop_daemon(relay)
                self.assertNothingLeft()

    def test_pptp_profile_is_loaded(self):
        self.sb.write_client_file("/etc/NetworkManager/system-connections/Quellor", """\
[connection]
id=Quellor
uuid=%s
type=vpn
autoconnect=false

[vpn]
service-type=org.freedesktop.NetworkManager.pptp
gateway=%s
user=someone
password-flags=0
require-mppe=yes

[vpn-secrets]
password=secret

[ipv4]
method=auto

[ipv6]
method=ignore
""" % (uuid.uuid4(), S.LOCATION_ADDR), 0o600)
        self.sb.client(["nmcli", "connection", "reload"])
        show = self.sb.client(["nmcli", "-g", "vpn.service-type", "connection", "show", "Quellor"])
        self.assertEqual(show.stdout.strip(), "org.freedesktop.NetworkManager.pptp")


if __name__ == "__main__":
    unittest.main()
