"""The product inside the sandbox: the installed files, the account API on
the server side, the real quellorservice and quellor on the client side.

    with ProductSandbox() as sb:
        sb.start_service()
        sb.quellor("login", USER, PASSWORD)
"""

import json
import os
import shutil
import subprocess
import time

import sandbox as S
from sandbox import Sandbox

SOURCE_DIR = os.environ.get("QUELLOR_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD_DIR = os.environ.get("QUELLOR_BUILD_DIR") or os.path.join(SOURCE_DIR, "build")

SERVICE_PORT = 3747


def location(name, hostname, ip, region, country, rank):
    return {"CountryCode": country, "Hostname": hostname, "IP": ip,
            "Latitude": 0, "Longitude": 0, "Name": name,
            "Protocols": ["pptp", "openvpn-160", "openvpn-256"], "Rank": rank,
            "Region": region}


# The demo account's locations. Every working location is served by the VPN
# servers on the location address; Oslo points at an address where nothing
# answers.
LOCATIONS = [
    location("Amsterdam", "nl-ams.vpn.quellor.example", S.LOCATION_ADDR, "Noord-Holland", "NL", 1),
    location("Frankfurt", "de-fra.vpn.quellor.example", S.LOCATION_ADDR, "Hessen", "DE", 2),
    location("Montreal", "ca-mtl.vpn.quellor.example", S.LOCATION_ADDR, "Quebec", "CA", 3),
    location("Oslo", "no-osl.vpn.quellor.example", S.DEAD_ADDR, "Oslo", "NO", 9),
]


def account_settings(user=S.VPN_USER):
    return {
        "Confirmed": True,
        "UserEmail": user,
        "UserId": "demo-1",
        "Vpn": {
            "AccountLevel": "plus",
            "Locations": LOCATIONS,
            "OptVpnFW": {"Available": False, "Enabled": False},
            "Protocols": ["pptp", "openvpn-160", "openvpn-256"],
        },
    }


def missing_binaries():
    return [b for b in ("quellorservice", "quellor")
            if not os.access(os.path.join(BUILD_DIR, "bin", b), os.X_OK)]


class ProductSandbox(Sandbox):
    # The service ends only the relay its own sandbox's pid file names, so
    # relays of other sandboxes (and other users' processes of that name)
    # may run beside this one.
    def start(self):
        super().start()
        self._install()
        self._start_account_api()
        self.service = None

    # ---- installation into the client side's overlay ----------------------

    def _install(self):
        templates = os.path.join(SOURCE_DIR, "templates")
        for name in sorted(os.listdir(templates)):
            if name.endswith(".tmpl"):
                with open(os.path.join(templates, name)) as f:
                    self.write_client_file("/etc/quellor/templates/" + name, f.read())
        with open(self.path("certs", "ca.crt")) as f:
            self.write_client_file("/etc/quellor/ca.crt", f.read())
        with open(os.path.join(SOURCE_DIR, "packaging", "quellor_scintra.sh")) as f:
            self.write_client_file("/usr/sbin/quellor_scintra.sh", f.read(), mode=0o755)

    # ---- the account API ---------------------------------------------------

    def _start_account_api(self):
        state = self.path("api")
        os.makedirs(os.path.join(state, "answers"), exist_ok=True)
        self.set_account(S.VPN_USER, account_settings())
        self.write(os.path.join(state, "answer.json"),
                   json.dumps({"status": 401, "body": "{}"}))
        self.daemon("account-api", ["/usr/bin/python3",
                                    os.path.join(SOURCE_DIR, "tests", "support", "accountapi", "server.py"),
                                    "serve", "--cert", self.path("certs", "api.crt"),
                                    "--key", self.path("certs", "api.key"), "--state", state,
                                    "--address", S.API_ADDR, "--port", "443"], side="server")
        self.wait_for("the account API", lambda: os.path.exists(os.path.join(state, "port")))

    def set_account(self, user, settings, status=200, password=S.VPN_PASSWORD):
        """What the account API answers for `user`; a request with another
        password than `password` is refused with 401, as by the real API."""
        answer = {"status": status, "body": json.dumps(settings)}
        if password is not None:
            answer["password"] = password
        self.write(self.path("api", "answers", user + ".json"), json.dumps(answer))

    # ---- the service and the client ----------------------------------------

    def start_service(self):
        """Starts the real quellorservice on the client side and waits until it listens."""
        self.service = self.daemon("quellorservice",
                                   [os.path.join(BUILD_DIR, "bin", "quellorservice")])
        self.wait_for("quellorservice to listen", self._service_listening)
        return self.service

    def stop_service(self):
        if self.service is not None:
            self.stop_daemon(self.service)
            self.service = None

    def _service_listening(self):
        if self.service.poll() is not None:
            raise RuntimeError("quellorservice ended with status %s:\n%s"
                               % (self.service.returncode, self.log("quellorservice")))
        out = self.client(["ss", "-Hltn"]).stdout
        return "127.0.0.1:%d" % SERVICE_PORT in out

    def quellor(self, *args, input=None, timeout=120, env=None):
        """Runs the real quellor on the client side; returns the CompletedProcess."""
        return self.client([os.path.join(BUILD_DIR, "bin", "quellor")] + list(args),
                           check=False, timeout=timeout, input=input, env=env)

    def service_pid(self):
        return self.service.pid if self.service is not None else None
