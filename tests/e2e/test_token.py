"""The access token and the login state, seen from outside the real
quellorservice binary."""

import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sandbox  # noqa: E402

sandbox.enter()


class TokenTest(unittest.TestCase):
    def setUp(self):
        self.sb = sandbox.Sandbox(hostname="first-host")

    def tearDown(self):
        self.sb.close()

    def test_token_and_login_state(self):
        sb = self.sb
        sb.write_properties({"Username": "ann", "IP": "127.0.0.1", "Port": 3747})
        sb.start_service()

        r = sb.request("GET", "/auth")
        self.assertEqual((r.status, r.body), (200, b'{"status":"Authorized"}'))
        self.assertEqual(r.headers["Content-Type"], "application/json; charset=utf-8")

        for token in (None, "Token " + sandbox.md5b64("other-host"), "token " + sb.token(), ""):
            r = sb.request("GET", "/auth", token=token)
            self.assertEqual((r.status, r.body), (401, b""), token)

        old = sb.token()
        sb.set_hostname("second-host")
        self.assertEqual(sb.request("GET", "/auth", token="Token " + old).status, 401)
        self.assertEqual(sb.request("GET", "/auth").status, 200)

        out = sb.service_stdout()
        self.assertIn("GET /auth | No Auth Token submitted", out)
        self.assertIn("GET /auth | Authorization Failed", out)

    def test_logged_out_user_gets_the_status_object(self):
        sb = self.sb
        sb.write_properties({"Username": "  ", "IP": "127.0.0.1", "Port": 3747})
        sb.start_service()
        r = sb.request("GET", "/auth")
        self.assertEqual((r.status, r.body), (401, b'{"status":"Not authorized"}'))
        r = sb.request("GET", "/undefined", token=None)
        self.assertEqual((r.status, r.body), (404, b"404 page not found"))

    def test_defaults_without_a_properties_file(self):
        self.sb.start_service()
        self.assertEqual(self.sb.request("GET", "/auth").status, 401)
        self.assertFalse(os.path.exists(sandbox.Sandbox.PROPERTIES))

    def test_address_in_use_ends_with_status_1(self):
        holder = socket.socket()
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", 3747))
        holder.listen()
        try:
            proc = self.sb.start_service(wait=False)
            self.assertEqual(proc.wait(timeout=60), 1)
            self.sb.service = None
            self.assertIn("127.0.0.1:3747", self.sb.service_stderr())
        finally:
            holder.close()


if __name__ == "__main__":
    unittest.main()
