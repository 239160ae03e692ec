"""Shared pieces of the real-network tests: a test case class with one
sandbox per class, and the checks that a connection left nothing behind."""

import os
import sys
import time
import unittest

import product as P
import sandbox as S

# What the client side's routing table holds with no VPN up.
BASE_ROUTES = [
    "default via %s dev veth0 proto static metric 100" % S.GATEWAY_ADDR,
    "198.18.0.0/30 dev veth0 proto kernel scope link src %s metric 100" % S.CLIENT_ADDR,
]

# Client-side processes that belong to the sandbox, not to a connection.
BASE_PROCESSES = {"dbus-daemon", "NetworkManager"}


def routes(sb):
    return [line.strip() for line in sb.client(["ip", "route", "show"]).stdout.splitlines()
            if line.strip()]


# The name the profiles give the tunnel's device, before the number the
# kernel adds.
TUNNEL_DEVICE = "quellor"


def tun_devices(sb):
    """Every tun device on the client side, whatever its name."""
    out = sb.client(["ip", "-o", "link", "show", "type", "tun"]).stdout
    return [line.split(":")[1].strip() for line in out.splitlines() if line.strip()]


def leftovers(sb, keep):
    """What a finished connection left on the client side (processes named in
    keep aside), empty when clean."""
    left = []
    extra = [r for r in routes(sb) if r not in BASE_ROUTES]
    if extra:
        left.append("routes: %s" % extra)
    tuns = tun_devices(sb)
    if tuns:
        left.append("devices: %s" % tuns)
    procs = [(pid, name) for pid, name in sb.processes(side="client")
             if name not in BASE_PROCESSES | keep]
    if procs:
        left.append("processes: %s" % procs)
    return left


class SandboxCase(unittest.TestCase):
    """One sandbox for all tests of a class."""

    sandbox_class = S.Sandbox
    sandbox_options = {}
    keep = set()  # further client-side process names that may stay

    @classmethod
    def setUpClass(cls):
        try:
            S.check_available()
        except S.SandboxUnavailable as e:
            raise unittest.SkipTest("real-network sandbox unavailable: %s" % e)
        cls.sb = cls.sandbox_class(**cls.sandbox_options)
        cls.sb.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.sb.__exit__(None, None, None)

    def run(self, result=None):
        before = len(result.failures) + len(result.errors) if result else 0
        res = super().run(result)
        if result and len(result.failures) + len(result.errors) > before:
            self.sb.failed = True
        return res

    def assertPings(self, address, count=2):
        res = self.sb.client(["ping", "-c", str(count), "-i", "0.2", "-W", "2", address],
                             check=False)
        self.assertEqual(res.returncode, 0, "no answer from %s through the tunnel:\n%s"
                         % (address, res.stdout + res.stderr))

    def leftovers(self):
        return leftovers(self.sb, self.keep)

    def assertNothingLeft(self, timeout=8.0):
        # The client's openvpn lingers a moment after NetworkManager reports
        # the connection down.
        deadline = time.time() + timeout
        while True:
            left = self.leftovers()
            if not left or time.time() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(left, [], "left behind after disconnect")


class ProductCase(SandboxCase):
    """A sandbox running the built service, with the VPN user logged in."""

    sandbox_class = P.ProductSandbox
    keep = {"quellorservice"}

    @classmethod
    def setUpClass(cls):
        missing = P.missing_binaries()
        if missing:
            raise RuntimeError("build first: %s missing in %s/bin" % (missing, P.BUILD_DIR))
        super().setUpClass()
        cls.before_service()
        cls.sb.start_service()
        login = cls.sb.quellor("login", S.VPN_USER, S.VPN_PASSWORD)
        if "Login result: Authorized" not in login.stdout:
            cls.tearDownClass()
            raise RuntimeError("login failed:\n" + login.stdout + login.stderr)

    @classmethod
    def before_service(cls):
        """What a class sets up in the sandbox before the service starts."""
