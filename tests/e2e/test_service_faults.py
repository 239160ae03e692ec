"""The real quellorservice when things go wrong around it: a full disk,
leftovers of a crash, a flood of idle connections, a dead or garbled
account API, hostile values in its log. Each case checks what the client
is answered and that the state in memory is what the file holds, also
after a restart."""

import json
import os
import resource
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sandbox  # noqa: E402

sandbox.enter()

PROFILE_DIR = "/etc/NetworkManager/system-connections"
PROFILE = PROFILE_DIR + "/Quellor"
CONF_DIR = "/etc/quellor"

AMSTERDAM = {"Hostname": "ams.quellor.example", "IP": "203.0.113.7", "Name": "Amsterdam"}
NEW_YORK = {"Hostname": "nyc.quellor.example", "IP": "198.51.100.9", "Name": "New York"}


def account(user, *locations):
    return {"UserId": user, "Vpn": {"Locations": list(locations),
                                    "Protocols": ["pptp", "openvpn-160", "openvpn-256"]}}


def status(text, **more):
    return dict(more, status=text)


def summary(settings):
    """What tells account settings apart here: the account and its
    locations (the service writes every field, the tests write a few)."""
    return (settings.get("UserId"), [l["Hostname"] for l in settings["Vpn"]["Locations"] or []])


def logged_in(user="ann", settings=None):
    """A properties file of `user` logged in with Amsterdam/openvpn160."""
    return {"UseSSL": False, "IP": "127.0.0.1", "Port": 3747, "Username": user,
            "Password": user + "-pw", "ServerHostname": AMSTERDAM["Hostname"],
            "Protocol": "openvpn160",
            "UserSettings": settings or account(user, AMSTERDAM, NEW_YORK)}


class ServiceFaultsTest(unittest.TestCase):
    def setUp(self):
        self.sb = sb = sandbox.Sandbox()
        sb.write_os_release()
        sb.install_templates()
        sb.stub_host_tools("default via 192.0.2.1 dev eth0\n")
        self.api = sb.start_account_api()
        self.api.answer("ann", status=200, body=json.dumps(account("ann", AMSTERDAM, NEW_YORK)))
        self.api.answer("bob", status=200, body=json.dumps(account("bob", NEW_YORK)))
        self.api.answer(status=401, body="{}")

    def tearDown(self):
        self.sb.close()

    # Helpers -------------------------------------------------------------

    def fill(self, directory, size_kib=128):
        """Mounts a tmpfs of `size_kib` over `directory`, with a copy of
        what it held, and fills it to the last byte."""
        copy = os.path.join(self.sb.root, "copy-" + os.path.basename(directory))
        shutil.copytree(directory, copy, symlinks=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dk,mode=0755" % size_kib, "tmpfs",
                        directory], check=True)
        self.sb.mounts.append(directory)
        shutil.copytree(copy, directory, symlinks=True, dirs_exist_ok=True)
        fd = os.open(os.path.join(directory, "filler"), os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while True:
                os.write(fd, b"x" * 512)
        except OSError:
            pass
        finally:
            os.close(fd)

    def seen_state(self):
        """The service's state as its answers show it."""
        sb = self.sb
        if sb.request("GET", "/auth").status != 200:
            return {"logged in": False}
        return {"logged in": True,
                "server": sb.request("GET", "/settings/server").json()["Hostname"],
                "protocol": sb.request("GET", "/settings/protocol").json()[0],
                "settings": summary(sb.request("GET", "/settings").json())}

    def file_state(self):
        props = self.sb.read_properties()
        if props["Username"].strip() == "":
            return {"logged in": False}
        return {"logged in": True, "server": props["ServerHostname"],
                "protocol": props["Protocol"], "settings": summary(props["UserSettings"])}

    def assert_memory_is_disk(self, want):
        self.assertEqual(self.file_state(), want)
        self.assertEqual(self.seen_state(), want)
        self.sb.stop_service()
        self.sb.start_service()
        self.assertEqual(self.seen_state(), want)

    # A full disk -----------------------------------------------------------

    def test_full_disk_answers_no_change_it_did_not_store(self):
        could_not_save = (500, "Could not save settings")
        cases = [
            # (directory filled, method, path, body, (status, "status" text))
            (CONF_DIR, "POST", "/auth", {"username": "bob", "password": "bob-pw"}, could_not_save),
            (CONF_DIR, "POST", "/auth", {"username": "mallory", "password": "x"}, could_not_save),
            (CONF_DIR, "DELETE", "/auth", None, could_not_save),
            (CONF_DIR, "PUT", "/servers/New%20York/pptp", None, could_not_save),
            (CONF_DIR, "GET", "/settings/refresh", None, could_not_save),
            (PROFILE_DIR, "PUT", "/servers/New%20York/pptp", None,
             (400, "Server connection entry creation failed")),
        ]
        for directory, method, path, body, (code, text) in cases:
            with self.subTest(directory=directory, request=method + " " + path):
                self.tearDown()
                self.setUp()
                sb = self.sb
                # The refresh brings settings that differ from the stored ones.
                start = logged_in(settings=account("ann-before", AMSTERDAM, NEW_YORK))
                sb.write_properties(start)
                sb.write_file(PROFILE, "old profile\n", 0o600)
                want = {"logged in": True, "server": AMSTERDAM["Hostname"], "protocol": "openvpn160",
                        "settings": summary(start["UserSettings"])}
                self.fill(directory)
                sb.start_service()

                r = sb.request(method, path, body=body)
                self.assertEqual((r.status, r.json()["status"]), (code, text), r.body)
                if code == 500:
                    self.assertIn("no space left on device", r.json()["error"])
                    self.assertIn("Could not save settings: ", sb.service_stdout())
                self.assert_memory_is_disk(want)
                with open(PROFILE) as f:
                    self.assertEqual(f.read(), "old profile\n")
                self.assertEqual([n for n in os.listdir(directory) if n.startswith(".")], [])

    # Leftovers of a crash --------------------------------------------------

    def test_start_removes_only_the_writers_leftovers(self):
        sb = self.sb
        sb.write_properties(logged_in())
        ours = [CONF_DIR + "/.quellor_service.conf.Ab3xZ9", PROFILE_DIR + "/.Quellor.q1W2e3"]
        others = [CONF_DIR + "/.quellor_service.conf.bak", CONF_DIR + "/quellor_service.conf.Ab3xZ9",
                  PROFILE_DIR + "/.Other.q1W2e3", PROFILE_DIR + "/.Quellor.q1W2e"]
        for path in ours + others:
            sb.write_file(path, '{"Password": "ann-pw"}', 0o600)
        sb.start_service()
        self.assertEqual([p for p in ours + others if os.path.exists(p)], others)
        self.assertIn("Removed .quellor_service.conf.Ab3xZ9", sb.service_stdout())
        self.assertEqual(self.seen_state()["server"], AMSTERDAM["Hostname"])

    # Idle connections ------------------------------------------------------

    def test_idle_connection_flood_leaves_room_for_a_client(self):
        sb = self.sb
        sb.write_properties(logged_in())
        held_count = 5000
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (held_count + 1024, max(hard, held_count + 1024)))
        sb.start_service(prefix=["/usr/bin/prlimit", "--nofile=1024"])
        held = []
        try:
            for _ in range(held_count):
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(sandbox.Sandbox.SERVICE_ADDRESS)
                held.append(s)
            time.sleep(1)  # the service takes the queue of connections in
            start = time.monotonic()
            r = sb.request("GET", "/auth", timeout=10)
            took = time.monotonic() - start
            self.assertEqual(r.status, 200)
            print("GET /auth beside %d idle connections: %.1f ms" % (held_count, took * 1000))
            # The oldest were closed to make room.
            closed = 0
            for s in held[:100]:
                try:
                    if s.recv(1) == b"":
                        closed += 1
                except BlockingIOError:
                    pass
                except OSError:
                    closed += 1
            self.assertEqual(closed, 100)
        finally:
            for s in held:
                s.close()
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        self.assertEqual(sb.service.poll(), None)

    # The account API -------------------------------------------------------

    def test_dead_account_api_holds_no_other_request(self):
        sb = self.sb
        sb.write_properties(logged_in())
        users = ["dead%d" % i for i in range(8)]
        for user in users:
            self.api.answer(user, status=200, body="{}", delay=60)
        sb.start_service()

        def login(user):
            try:
                sb.request("POST", "/auth", body={"username": user, "password": "pw"}, timeout=90)
            except OSError:
                pass  # ended by the test's end

        waiting = [threading.Thread(target=login, args=(users[i % len(users)],), daemon=True)
                   for i in range(80)]
        for t in waiting:
            t.start()
        deadline = time.monotonic() + 10
        while len(self.api.requests()) < len(users) and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.5)  # the rest of the logins arrive and join

        for method, path, body, code in [
                ("GET", "/settings/servers", None, 200),
                ("GET", "/auth", None, 200),
                ("POST", "/auth", {"username": "ann", "password": "ann-pw"}, 200)]:
            start = time.monotonic()
            r = sb.request(method, path, body=body, timeout=10)
            print("%s %s beside 80 waiting logins: %.1f ms" % (method, path,
                                                               (time.monotonic() - start) * 1000))
            self.assertEqual(r.status, code, r.body)
        # One call per user at a time: the other logins joined it.
        asked = [dict(r["headers"]).get("username") for r in self.api.requests()]
        self.assertEqual(sorted(a for a in asked if a.startswith("dead")), sorted(users))

    def test_unreadable_settings_answer_keeps_what_was_there(self):
        # Bodies that hold no settings object; an object with odd fields is
        # read by the rules (test_account_body.py).
        unreadable = (502, {"status": "Account service answer unreadable"})
        bodies = ["not json", "[]", "null", '"text"']
        for body in bodies:
            for method, path, request_body in [
                    ("GET", "/settings/refresh", None),
                    ("POST", "/auth", {"username": "bob", "password": "bob-pw"})]:
                with self.subTest(body=body, request=method + " " + path):
                    self.tearDown()
                    self.setUp()
                    sb = self.sb
                    start = logged_in()
                    sb.write_properties(start)
                    self.api.answer("ann", status=200, body=body)
                    self.api.answer("bob", status=200, body=body)
                    sb.start_service()
                    r = sb.request(method, path, body=request_body)
                    self.assertEqual((r.status, r.json()), unreadable)
                    self.assert_memory_is_disk({"logged in": True, "server": AMSTERDAM["Hostname"],
                                                "protocol": "openvpn160",
                                                "settings": summary(start["UserSettings"])})
                    self.assertEqual(self.sb.read_properties()["Username"], "ann")

    # The log ---------------------------------------------------------------

    def test_outside_values_cannot_forge_log_lines(self):
        sb = self.sb
        forged = "FORGED line"
        evil = dict(NEW_YORK, Name="New York\n" + forged + "\x1b[2J")
        self.api.answer("ann", status=200, body=json.dumps(account("ann", AMSTERDAM, evil)))
        sb.script("ip", ["route", "replace"], exit=2, stdout="RTNETLINK\n" + forged + "\n")
        sb.start_service()
        sb.request("POST", "/auth", body={"username": "eve\n" + forged, "password": "x"})
        self.assertEqual(sb.request("POST", "/auth",
                                    body={"username": "ann", "password": "ann-pw"}).status, 200)
        self.assertEqual(sb.request("PUT", "/servers/nyc.quellor.example/scintra").status, 200)
        sb.request("PUT", "/connect")
        sb.request("GET", "/servers/x%0A" + forged.replace(" ", "%20"))
        out = sb.service_stdout() + sb.service_stderr()
        for line in out.splitlines():
            self.assertFalse(line.startswith(forged), line)
            self.assertNotIn("\x1b", line)
        self.assertIn("Fetching settings for eve\\n" + forged, out)
        self.assertIn("for New York\\n" + forged + "\\x1B[2J:nyc.quellor.example", out)
        self.assertIn("Output: RTNETLINK\\n" + forged + "\\n", out)


if __name__ == "__main__":
    unittest.main()
