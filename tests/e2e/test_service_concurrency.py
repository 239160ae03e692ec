"""Several clients at once against the real quellorservice: logins,
selections, refreshes, connects. Every answer must be one the service
gives for that request, the properties file must be whole JSON whenever it
is read, connection operations must not interleave, and the end state must
agree across the file, the answers and the profile. A save held in the
middle holds up no reader."""

import json
import os
import random
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sandbox  # noqa: E402

sandbox.enter()

PASSWORDS = {"ann": "Ann-Secret-123", "bob": "Bob-Secret-456", "mallory": "Mallory-Secret-789"}
PROFILE = "/etc/NetworkManager/system-connections/Quellor"

AMSTERDAM = {"Hostname": "ams.quellor.example", "IP": "203.0.113.7", "Name": "Amsterdam"}
NEW_YORK = {"Hostname": "nyc.quellor.example", "IP": "198.51.100.9", "Name": "New York"}
IPS = {"ams.quellor.example": "203.0.113.7", "nyc.quellor.example": "198.51.100.9"}


def account(user, *locations):
    return {"UserId": user, "Vpn": {"Locations": list(locations),
                                    "Protocols": ["pptp", "openvpn-160", "openvpn-256"]}}


def status(text, **more):
    return json.dumps(dict(more, status=text), separators=(",", ":"), sort_keys=True)


NOT_AUTHORIZED = (401, status("Not authorized"))


def canceled_connect(got):
    """A connect that a disconnect coming after it canceled: its tool (or
    the step that needed one) fails as canceled."""
    code, body = got
    if code != 400:
        return False
    answer = json.loads(body)
    if answer == {"status": "Scintra proxy start request failed"}:
        return True
    error = answer.get("error", "")
    return (answer.get("status") == "Server connect request failed" and
            (error.endswith("canceled") or error in ("canceled by a disconnect", "Unable to detect gateway")))
LOOKUP_NY = (500, status("Error looking up server", code="server_lookup_failed",
                         error="Server not found in cached settings: nyc.quellor.example"))


class ConcurrencyTest(unittest.TestCase):
    def setUp(self):
        self.sb = sb = sandbox.Sandbox()
        sb.write_os_release()
        sb.install_templates()
        sb.stub_host_tools("default via 192.0.2.1 dev eth0\n")
        sb.script("nmcli", ["connection", "up"], sleep=0.05)
        self.api = sb.start_account_api()
        self.api.answer("ann", status=200, delay=0.05,
                        body=json.dumps(account("ann", AMSTERDAM, NEW_YORK)))
        self.api.answer("bob", status=200, delay=0.05, body=json.dumps(account("bob", AMSTERDAM)))
        self.api.answer(status=401, body="{}", delay=0.05)

    def tearDown(self):
        self.sb.close()

    def operations(self):
        servers = ["Amsterdam", "New%20York"]
        protocols = ["pptp", "openvpn160", "openvpn256", "scintra", ""]

        def login(user):
            want = NOT_AUTHORIZED if user == "mallory" else (200, status("Authorized"))
            return ("POST", "/auth", {"username": user, "password": PASSWORDS[user]}, {want})

        def select(server, protocol):
            path = "/servers/" + server + ("/" + protocol if protocol else "")
            lookup = (500, status("Error looking up server", code="server_lookup_failed",
                                  error="Server not found in cached settings: New York"))
            return ("PUT", path, None,
                    {(200, status("Server connection entry created")), NOT_AUTHORIZED, lookup})

        # Weighted so that somebody is logged in most of the time: a refused
        # login (mallory) logs everybody out.
        return ([lambda: login("ann")] * 3 + [lambda: login("bob")] * 2 + [lambda: login("mallory")] +
                [lambda: select(random.choice(servers), random.choice(protocols))] * 4 +
                [lambda: ("GET", "/settings/refresh", None,
                          {(200, status("Settings refreshed")), NOT_AUTHORIZED})] * 2 +
                [lambda: ("PUT", "/connect", None,
                          {(200, status("Quellor Connected")), NOT_AUTHORIZED,
                           (404, status("Server not found")), LOOKUP_NY, canceled_connect})] * 3 +
                [lambda: ("DELETE", "/connect", None,
                          {(200, status("Quellor Disconnected")), NOT_AUTHORIZED, LOOKUP_NY})] * 2)

    def test_clients_at_once(self):
        sb = self.sb
        sb.start_service()
        random.seed(7)
        ops = self.operations()
        plans = [[random.choice(ops)() for _ in range(15)] for _ in range(6)]
        unexpected = []
        done = threading.Event()
        reads = {"whole": 0, "broken": []}

        def reader():
            while not done.is_set():
                try:
                    with open(sandbox.Sandbox.PROPERTIES) as f:
                        text = f.read()
                except FileNotFoundError:
                    continue
                try:
                    json.loads(text)
                    reads["whole"] += 1
                except ValueError:
                    reads["broken"].append(text)

        def client(plan):
            for method, path, body, allowed in plan:
                r = sb.request(method, path, body=body)
                got = (r.status, r.body.decode())
                if got not in allowed and not any(callable(a) and a(got) for a in allowed):
                    unexpected.append((method, path, got))

        watcher = threading.Thread(target=reader)
        watcher.start()
        workers = [threading.Thread(target=client, args=(plan,)) for plan in plans]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        done.set()
        watcher.join()

        self.assertEqual(unexpected, [])
        self.assertEqual(reads["broken"], [])
        self.assertGreater(reads["whole"], 0)

        # Connection operations ran one at a time: the "up" of a relay
        # connect directly follows its own relay start and gateway
        # detection, and that of any other connect follows no step of a
        # relay connect.
        calls = sb.calls()
        relay_steps = [("quellor_scintra.sh", []), ("ip", ["route", "show"])]
        for i, (tool, argv) in enumerate(calls):
            if tool == "nmcli" and argv[:2] == ["connection", "up"]:
                before = [(t, a if t == "ip" else []) for t, a in calls[max(0, i - 2):i]]
                if before[-1:] == relay_steps[1:]:
                    self.assertEqual(before, relay_steps, calls[max(0, i - 3):i + 1])
                else:
                    self.assertNotIn(before[-1:][0] if before else None, relay_steps,
                                     calls[max(0, i - 3):i + 1])

        # The file, the answers and the profile agree.
        props = sb.read_properties()
        auth = sb.request("GET", "/auth")
        self.assertEqual(auth.status == 200, props["Username"].strip() != "")
        if auth.status == 200:
            self.assertEqual(sb.request("GET", "/settings/protocol").json(), [props["Protocol"]])
            self.assertEqual(sb.request("GET", "/settings").json(), props["UserSettings"])
        if props["ServerHostname"]:
            with open(PROFILE) as f:
                profile = f.read()

            def address(protocol, hostname):
                return "127.0.0.1" if protocol == "scintra" else IPS[hostname]

            # The profile is the stored selection's, or the kept target's
            # where a retry of a wanted connection brought that back after
            # the selection changed.
            hosts = {address(props["Protocol"], props["ServerHostname"])}
            target = sb.request("GET", "/connect").json().get("target", {})
            if target.get("state") == "connected" and target.get("hostname") in IPS:
                hosts.add(address(target["protocol"], target["hostname"]))
            self.assertTrue(any(h in profile for h in hosts), (hosts, profile))

        # One more change from a quiet start lands in the file as made.
        sb.request("POST", "/auth", body={"username": "ann", "password": PASSWORDS["ann"]})
        r = sb.request("PUT", "/servers/New%20York/OpenVPN160")
        self.assertEqual(r.status, 200, r.body)
        props = sb.read_properties()
        self.assertEqual((props["Username"], props["Password"], props["ServerHostname"], props["Protocol"]),
                         ("ann", PASSWORDS["ann"], "nyc.quellor.example", "openvpn160"))
        with open(PROFILE) as f:
            profile = f.read()
        self.assertIn("198.51.100.9", profile)
        self.assertIn("port=1194\n", profile)

        output = sb.service_stdout() + sb.service_stderr()
        for secret in PASSWORDS.values():
            self.assertNotIn(secret, output)

    def test_readers_never_wait_for_a_save(self):
        # The fsync of the properties file waits while a hold file exists,
        # so a save can be kept in the middle for as long as the test likes.
        sb = self.sb
        shim = build_held_sync(sb.root)
        hold, entered = os.path.join(sb.root, "hold"), os.path.join(sb.root, "entered")
        sb.write_properties({"IP": "127.0.0.1", "Port": 3747, "Username": "ann", "Password": PASSWORDS["ann"],
                             "ServerHostname": "ams.quellor.example", "Protocol": "pptp",
                             "UserSettings": account("ann", AMSTERDAM, NEW_YORK)})
        # A sanitizer build wants its runtime first among the preloaded
        # libraries; the shim only wraps fsync, so the order does not matter.
        asan = os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
        sb.start_service(prefix=["env", "LD_PRELOAD=" + shim, "ASAN_OPTIONS=" + asan,
                                 "QUELLOR_TEST_HOLD=" + hold,
                                 "QUELLOR_TEST_ENTERED=" + entered,
                                 "QUELLOR_TEST_HOLD_MATCH=quellor_service.conf"])
        open(hold, "w").close()
        answers = {}
        select = threading.Thread(target=lambda: answers.update(
            put=sb.request("PUT", "/servers/New%20York/openvpn256", timeout=60)))
        select.start()
        try:
            deadline = time.monotonic() + 30
            while not os.path.exists(entered) and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertTrue(os.path.exists(entered), "the selection never reached a save")
            # The save is held: every reader answers anyway, with the state
            # as last saved.
            self.assertEqual(sb.request("GET", "/auth", timeout=10).json(), {"status": "Authorized"})
            self.assertEqual(sb.request("GET", "/settings/protocol", timeout=10).json(), ["pptp"])
            self.assertEqual(sb.request("GET", "/settings/server", timeout=10).json()["Hostname"],
                             "ams.quellor.example")
            self.assertTrue(select.is_alive())
        finally:
            os.unlink(hold)
            select.join()
        self.assertEqual(answers["put"].status, 200, answers["put"].body)
        self.assertEqual(sb.request("GET", "/settings/protocol").json(), ["openvpn256"])
        props = sb.read_properties()
        self.assertEqual((props["ServerHostname"], props["Protocol"]), ("nyc.quellor.example", "openvpn256"))


HELD_SYNC = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  const char* hold = getenv("QUELLOR_TEST_HOLD");
  const char* entered = getenv("QUELLOR_TEST_ENTERED");
  const char* match = getenv("QUELLOR_TEST_HOLD_MATCH");
  char link[64], path[4096] = "";
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n > 0) path[n] = 0;
  if (hold && entered && match && strstr(path, match) && access(hold, F_OK) == 0) {
    close(open(entered, O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    while (access(hold, F_OK) == 0) usleep(5000);
  }
  return real(fd);
}
"""


def build_held_sync(folder):
    """A preloaded library whose fsync of a file whose path holds
    $QUELLOR_TEST_HOLD_MATCH waits while $QUELLOR_TEST_HOLD exists, after
    creating $QUELLOR_TEST_ENTERED."""
    source, library = os.path.join(folder, "held_sync.c"), os.path.join(folder, "held_sync.so")
    with open(source, "w") as f:
        f.write(HELD_SYNC)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", library, source, "-ldl"], check=True)
    return library


if __name__ == "__main__":
    unittest.main()
