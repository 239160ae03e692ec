"""kill -9 of the real quellorservice at random points while a client
changes its state, a few hundred times: the properties file is always
whole and holds the state after the last answered change or after the one
in flight, and no temporary file of a save survives the next start."""

import json
import os
import random
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sandbox  # noqa: E402

sandbox.enter()

ROUNDS = int(os.environ.get("QUELLOR_CRASH_ROUNDS", "300"))
TIME_LIMIT = float(os.environ.get("QUELLOR_CRASH_SECONDS", "100"))

AMSTERDAM = {"Hostname": "ams.quellor.example", "IP": "203.0.113.7", "Name": "Amsterdam"}
NEW_YORK = {"Hostname": "nyc.quellor.example", "IP": "198.51.100.9", "Name": "New York"}
LEFTOVER_PREFIXES = {"/etc/quellor": ".quellor_service.conf.",
                     "/etc/NetworkManager/system-connections": ".Quellor."}


def account(user, *locations):
    return {"UserId": user, "Vpn": {"Locations": list(locations),
                                    "Protocols": ["pptp", "openvpn-160", "openvpn-256"]}}


# The changes, in the order a client makes them; each turns a state
# (user, server host name, protocol) into the next.
def login(user):
    return ("POST", "/auth", {"username": user, "password": user + "-pw"},
            lambda s: (user, s[1], s[2]))


def select(server, protocol, host):
    return ("PUT", "/servers/%s/%s" % (server, protocol), None, lambda s: (s[0], host, protocol))


CHANGES = [
    login("ann"),
    select("Amsterdam", "pptp", AMSTERDAM["Hostname"]),
    select("New%20York", "openvpn160", NEW_YORK["Hostname"]),
    login("bob"),
    select("New%20York", "openvpn256", NEW_YORK["Hostname"]),
    ("DELETE", "/auth", None, lambda s: ("", "", "")),
]


def leftovers():
    return [os.path.join(d, n) for d, prefix in LEFTOVER_PREFIXES.items()
            for n in os.listdir(d) if n.startswith(prefix)]


class CrashTest(unittest.TestCase):
    def test_kill_during_changes(self):
        with sandbox.Sandbox() as sb:
            sb.write_os_release()
            sb.install_templates()
            sb.stub_host_tools("default via 192.0.2.1 dev eth0\n")
            api = sb.start_account_api()
            api.answer("ann", status=200, body=json.dumps(account("ann", AMSTERDAM, NEW_YORK)))
            api.answer("bob", status=200, body=json.dumps(account("bob", NEW_YORK)))
            sb.write_properties({"IP": "127.0.0.1", "Port": 3747, "Username": "",
                                 "ServerHostname": "", "Protocol": ""})
            rng = random.Random(12)
            started = time.monotonic()
            rounds = kills_in_flight = removed = 0
            while rounds < ROUNDS and time.monotonic() - started < TIME_LIMIT:
                rounds += 1
                before = leftovers()
                sb.start_service()
                self.assertEqual(leftovers(), [], "round %d" % rounds)
                removed += len(before)
                p = sb.read_properties()
                state = (p["Username"], p["ServerHostname"], p["Protocol"])
                # States the file may hold after the kill: the one after the
                # last answered change, or the next.
                answered = [state]
                pending = []
                refused = []
                stop = threading.Event()

                def client():
                    current = answered[-1]
                    for method, path, body, apply in CHANGES:
                        if stop.is_set():
                            return
                        pending.append(apply(current))
                        try:
                            r = sb.request(method, path, body=body, timeout=5)
                        except OSError:
                            return
                        if r.status != 200:
                            refused.append((method, path, r.status, r.body))
                            return
                        current = apply(current)
                        answered.append(current)
                        pending.clear()

                worker = threading.Thread(target=client)
                worker.start()
                time.sleep(rng.uniform(0, 0.04))
                sb.service.kill()
                sb.service.wait()
                stop.set()
                worker.join()
                sb.service = None
                self.assertEqual(refused, [])
                if pending:
                    kills_in_flight += 1

                with open(sb.PROPERTIES) as f:
                    text = f.read()
                props = json.loads(text)  # whole
                on_disk = (props["Username"], props["ServerHostname"], props["Protocol"])
                self.assertIn(on_disk, [answered[-1]] + pending, "round %d" % rounds)

            sb.start_service()
            self.assertEqual(leftovers(), [])
            print("%d kills (%d during a change), %d leftover files removed at the next start, "
                  "%.0f s" % (rounds, kills_in_flight, removed, time.monotonic() - started))
            self.assertGreaterEqual(rounds, 50)


if __name__ == "__main__":
    unittest.main()
