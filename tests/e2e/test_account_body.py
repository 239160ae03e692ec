"""Account bodies the JSON reader must take whole: a login whose body holds
an unpaired surrogate escape keeps every location, a float written -0
keeps its sign in the answers and in the properties file, and one location
with a Rank out of range locks nobody out."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sandbox  # noqa: E402

sandbox.enter()

# Raw text, as the account API sends it: json.dumps would mend the escapes.
BODY = r"""{"Confirmed":true,"UserId":"u-1","x\udc00":1,"Vpn":{"AccountLevel":"pro",
"Protocols":["pptp"],"Locations":[
{"CountryCode":"NL","Hostname":"ams.quellor.example","IP":"203.0.113.7","Latitude":-0,
 "Longitude":4.75,"Name":"Amsterdam \ud800","Protocols":["pptp"],"Rank":1,"Region":"Europe"},
{"CountryCode":"US","Hostname":"nyc.quellor.example","IP":"198.51.100.9","Latitude":40.5,
 "Longitude":-74,"Name":"New York","Protocols":null,"Rank":2,"Region":"America"}]}}"""

# One location's Rank beyond its 8 bits: that field is left at 0.
RANK_300 = BODY.replace(r'"Name":"Amsterdam \ud800","Protocols":["pptp"],"Rank":1',
                        '"Name":"Amsterdam","Protocols":["pptp"],"Rank":300')


class AccountBodyTest(unittest.TestCase):
    def setUp(self):
        self.sb = sb = sandbox.Sandbox()
        sb.write_os_release()
        sb.install_templates()
        sb.stub_host_tools("default via 192.0.2.1 dev eth0 proto dhcp metric 100\n")
        api = sb.start_account_api()
        api.answer("ann", status=200, body=BODY)
        api.answer("bob", status=200, body=RANK_300)
        api.answer(status=401, body="{}")

    def tearDown(self):
        self.sb.close()

    def test_unpaired_surrogate_keeps_every_location(self):
        sb = self.sb
        sb.start_service()
        r = sb.request("POST", "/auth", body={"username": "ann", "password": "pw"})
        self.assertEqual((r.status, r.body), (200, b'{"status":"Authorized"}'))

        r = sb.request("GET", "/servers")
        self.assertEqual(r.status, 200, r.body)
        self.assertIn(b'"Latitude":-0,', r.body)
        servers = r.json()
        self.assertEqual([s["Name"] for s in servers], ["Amsterdam \ufffd", "New York"])
        self.assertEqual(sb.read_properties()["UserSettings"]["Vpn"]["Locations"], servers)
        with open(sandbox.Sandbox.PROPERTIES, "rb") as f:
            self.assertIn(b'"Latitude": -0,', f.read())

        # The name as read is the name to select it by.
        r = sb.request("PUT", "/servers/Amsterdam%20%EF%BF%BD/pptp")
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(sb.read_properties()["ServerHostname"], "ams.quellor.example")

    def test_a_rank_out_of_range_leaves_that_field_and_lists_every_location(self):
        sb = self.sb
        self.assertIn('"Rank":300', RANK_300)
        sb.start_service()
        r = sb.run_client(["login", "bob", "pw"])
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "Login result: Authorized\n", ""))
        r = sb.run_client(["server", "list"])
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (0, "Quellor Servers\nams.quellor.example Amsterdam\n"
                             "nyc.quellor.example New York\n", ""))
        ranks = [(s["Name"], s["Rank"]) for s in sb.read_properties()["UserSettings"]["Vpn"]["Locations"]]
        self.assertEqual(ranks, [("Amsterdam", 0), ("New York", 2)])
        self.assertIn("| Account service answer read in part: JSON number out of range for Rank (int8)\n",
                      sb.service_stdout())


if __name__ == "__main__":
    unittest.main()
