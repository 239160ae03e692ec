"""quellor's commands as real processes against the real quellorservice:
account, connection, server and protocol commands, the prompts through a
pseudo-terminal, and the exit statuses."""

import json
import os
import pty
import re
import select
import signal
import subprocess
import sys
import termios
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import sandbox  # noqa: E402

sandbox.enter()

LOCATIONS = [
    {"Name": "France - Paris", "Hostname": "fr.example", "IP": "198.18.0.10", "Rank": 3,
     "CountryCode": "FR", "Region": "Europe"},
    {"Name": "Germany", "Hostname": "de.example", "IP": "198.18.0.11", "Rank": 1,
     "CountryCode": "DE", "Region": "Europe"},
    {"Name": "Austria", "Hostname": "at.example", "IP": "198.18.0.12", "Rank": 1,
     "CountryCode": "AT", "Region": "Europe"},
]
SETTINGS = {"Confirmed": True, "UserId": "u-1",
            "Vpn": {"AccountLevel": "paid", "Locations": LOCATIONS,
                    "Protocols": ["pptp", "openvpn-160", "openvpn-256"]}}
# The progress line on a terminal: drawn in place, then erased.
PROGRESS = "\r\x1b\\[K([^\r\n]*\u2026 \\d+ s)?"
NUMBERED_SERVERS = ("Quellor Servers\n"
                    " 1: at.example Austria\n"
                    " 2: fr.example France - Paris\n"
                    " 3: de.example Germany\n"
                    "Please enter the number of your selection:\n")
NUMBERED_PROTOCOLS = ("Quellor Protocols\n"
                      " 1: pptp\n 2: openvpn160\n 3: openvpn256\n 4: scintra\n"
                      "Please enter the number of your selection:\n")


class Terminal:
    """quellor on a pseudo-terminal that is its controlling terminal."""

    def __init__(self, argv, env):
        self.master, self.slave = pty.openpty()
        # setsid makes the terminal the controlling one of a new session and
        # then becomes quellor itself, so ^C reaches quellor.
        self.proc = subprocess.Popen(["setsid", "--ctty"] + argv, env=env, stdin=self.slave,
                                     stdout=self.slave, stderr=self.slave, cwd="/")
        self.output = b""

    def expect(self, text, timeout=60):
        """Reads until `text` has appeared; returns all output so far."""
        want = text.encode()
        deadline = time.monotonic() + timeout
        while want not in self.output:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no %r in %r" % (text, self.output))
            if select.select([self.master], [], [], left)[0]:
                self.output += os.read(self.master, 4096)
        return self.output.decode()

    def echo_on(self):
        return bool(termios.tcgetattr(self.slave)[3] & termios.ECHO)

    def wait_echo(self, on, timeout=60):
        deadline = time.monotonic() + timeout
        while self.echo_on() != on:
            if time.monotonic() > deadline:
                raise AssertionError("echo never became %s" % on)
            time.sleep(0.01)

    def type(self, text):
        os.write(self.master, text.encode())

    def finish(self, timeout=60, progress=False):
        """Waits for the end; returns (status, whole output), without the
        line that tells what quellor waits for unless `progress`."""
        status = self.proc.wait(timeout=timeout)
        while select.select([self.master], [], [], 0.2)[0]:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                break
            if not chunk:
                break
            self.output += chunk
        out = self.output.decode().replace("\r\n", "\n")
        return status, out if progress else re.sub(PROGRESS, "", out)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)
        os.close(self.slave)


class ClientTest(unittest.TestCase):
    start_service = True

    def setUp(self):
        self.sb = sandbox.Sandbox(hostname="client-host")
        self.addCleanup(self.sb.close)
        self.api = self.sb.start_account_api()
        self.account_answer(200, SETTINGS)
        self.sb.stub_host_tools("default via 198.18.0.1 dev eth0 proto static metric 100\n")
        self.sb.install_templates()
        if self.start_service:
            self.sb.start_service()

    def account_answer(self, status, body):
        self.api.answer(status=status, body=json.dumps(body))

    def account_requests(self):
        return self.api.requests()

    def env(self, **extra):
        env = self.sb.service_env()
        env.update(extra)
        return env

    def quellor(self, *args, stdin="", env=None, timeout=30):
        """Runs quellor with `stdin` as its input (a pipe); returns
        (status, standard output, standard error)."""
        r = subprocess.run([sandbox.binary("quellor")] + list(args), input=stdin.encode(),
                           env=env or self.env(), capture_output=True, timeout=timeout)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def terminal(self, *args, env=None):
        t = Terminal([sandbox.binary("quellor")] + list(args), env or self.env())
        self.addCleanup(t.close)
        return t

    def login(self):
        self.assertEqual(self.quellor("login", "ann", "secret"),
                         (0, "Login result: Authorized\n", ""))

    def selection(self):
        p = self.sb.read_properties()
        return p["ServerHostname"], p["Protocol"]


class AccountCommandsTest(ClientTest):
    def test_login_refresh_logout_with_arguments(self):
        self.assertEqual(self.quellor("login", " ann ", " secret "),
                         (0, "Login result: Authorized\n", ""))
        headers = dict((k.lower(), v) for k, v in self.account_requests()[-1]["headers"])
        self.assertEqual((headers["username"], headers["password"]), ("ann", "secret"))
        self.assertEqual(self.sb.read_properties()["Username"], "ann")

        self.assertEqual(self.quellor("refresh"), (0, "Refresh result: Settings refreshed\n", ""))

        self.account_answer(401, {})
        self.assertEqual(self.quellor("login", "ann", "wrong"),
                         (1, "Login failed! 401: Not authorized\n", ""))
        self.assertEqual(self.quellor("refresh"),
                         (1, "Refresh failed! 401: Not authorized\n", ""))

        self.account_answer(200, SETTINGS)
        self.login()
        self.sb.clear_calls()
        self.assertEqual(self.quellor("logout"), (0, "Logout result: Logout completed\n", ""))
        self.assertEqual(self.sb.read_properties()["Username"], "")
        self.assertTrue(any(argv[:2] == ["connection", "down"] for argv in self.sb.calls("nmcli")))

    def test_login_prompts_with_echo_off_for_the_password(self):
        t = self.terminal("login")
        t.expect("Username: ")
        self.assertTrue(t.echo_on())
        t.type("  ann \r")
        t.expect("Password: ")
        t.wait_echo(False)
        t.type(" s3cret-pw\r")
        status, out = t.finish()
        self.assertEqual(status, 0)
        self.assertTrue(t.echo_on())
        self.assertEqual(out, "Username:   ann \nPassword: \nLogin result: Authorized\n")
        self.assertNotIn("s3cret-pw", out)
        headers = dict((k.lower(), v) for k, v in self.account_requests()[-1]["headers"])
        self.assertEqual((headers["username"], headers["password"]), ("ann", "s3cret-pw"))

        # With the user name given only the password is asked for.
        t = self.terminal("login", "ann")
        t.expect("Password: ")
        t.wait_echo(False)
        t.type("pw\r")
        status, out = t.finish()
        self.assertEqual((status, out), (0, "Password: \nLogin result: Authorized\n"))

    def test_signal_at_the_password_prompt_restores_echo_and_ends_with_255(self):
        for how in ("^C", signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
            with self.subTest(how=how):
                t = self.terminal("login", "ann")
                t.expect("Password: ")
                t.wait_echo(False)
                if how == "^C":
                    t.type("half-typed\x03")
                else:
                    t.proc.send_signal(how)
                status, out = t.finish()
                self.assertEqual(status, 255)
                self.assertTrue(t.echo_on())
                self.assertNotIn("half-typed", out)
                # The prompt's line is ended, so the shell's prompt starts afresh.
                self.assertTrue(out.endswith("Password: \n"), repr(out))
        self.assertEqual(self.account_requests(), [])

    def test_end_of_input_at_the_user_name_prompt(self):
        self.assertEqual(self.quellor("login"), (1, "Username: ", ""))
        self.assertEqual(self.account_requests(), [])


class ConnectionCommandsTest(ClientTest):
    def test_connect_takes_arguments_then_options_then_environment(self):
        self.login()
        cases = [
            # (arguments, environment, selection afterwards)
            (["Austria", "pptp"], {"QLOR_SERVERNAME": "Germany", "QLOR_PROTOCOL": "openvpn160"},
             ("at.example", "pptp")),
            (["--servername", "Germany"], {"QLOR_SERVERNAME": "Austria", "QLOR_PROTOCOL": "scintra"},
             ("de.example", "scintra")),
            ([], {"QLOR_SERVERNAME": "Austria"}, ("at.example", "scintra")),
            (["--protocol", "openvpn160", "Paris"], {"QLOR_PROTOCOL": "pptp"},
             ("fr.example", "openvpn160")),
            (["--servername", "Germany", ""], {}, ("fr.example", "openvpn160")),
        ]
        for args, env, selected in cases:
            with self.subTest(args=args, env=env):
                status, out, err = self.quellor("connect", *args, env=self.env(**env))
                self.assertEqual((status, out, err), (0, "Success! Quellor Connected\n", ""))
                self.assertEqual(self.selection(), selected)
                # The new profile was loaded before the connection came up.
                self.assertEqual([argv[:2] for argv in self.sb.calls("nmcli")[-2:]],
                                 [["connection", "load"], ["connection", "up"]])

    def test_connect_without_a_selection_uses_the_account_defaults(self):
        self.login()
        self.assertEqual(self.quellor("connect")[:2], (0, "Success! Quellor Connected\n"))
        self.assertEqual(self.selection(), ("de.example", "openvpn256"))

    def test_failures_are_printed_and_end_with_status_1(self):
        self.login()
        self.sb.script("nmcli", ["connection", "up"], exit=4, stderr="activation failed")
        # (The state after it cannot be read here: no second line.)
        self.assertEqual(self.quellor("connect", "Germany", "pptp"),
                         (1, "Error: could not connect to Germany over pptp: activation failed\n", ""))
        self.assertEqual(self.quellor("disconnect"), (0, "Success! Quellor Disconnected\n", ""))

    def test_automatic_login_before_connect(self):
        t = self.terminal("connect", "Austria", "openvpn160")
        t.expect("Missing login details, please enter them now\r\nUsername: ")
        t.type("ann\r")
        t.expect("Password: ")
        t.wait_echo(False)
        t.type("secret\r")
        status, out = t.finish()
        self.assertEqual(status, 0)
        self.assertRegex(out, "Password: \nSuccess! Quellor Connected\nConnected to Austria in \\d+\\.\\d s\n$")
        self.assertEqual(self.selection(), ("at.example", "openvpn160"))

        # A login the account refuses does not end the command: it goes on
        # and reports the refusal of its own requests.
        self.quellor("logout")
        self.account_answer(401, {})
        t = self.terminal("server", "show")
        t.expect("Username: ")
        t.type("ann\r")
        t.expect("Password: ")
        t.wait_echo(False)
        t.type("wrong\r")
        status, out = t.finish()
        self.assertEqual(status, 1)
        self.assertTrue(out.endswith("Password: \nLogin failed! 401: Not authorized\n"), out)


class WatchTest(ClientTest):
    def watch(self, *args):
        p = subprocess.Popen([sandbox.binary("quellor"), "status", "--watch"] + list(args),
                             env=self.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: (p.poll() is None and p.kill(), p.wait(),
                                 p.stdout.close(), p.stderr.close()))
        return p

    def next_state(self, p):
        line = p.stdout.readline()
        self.assertTrue(line, "the watch ended early")
        return json.loads(line)

    def test_watch_follows_the_state_until_ctrl_c_or_the_service_ends(self):
        self.login()
        p = self.watch("--json")
        first = self.next_state(p)
        self.assertEqual((first["state"], first["target"]["state"]), ("disconnected", "disconnected"))
        self.assertEqual(self.quellor("connect", "Austria", "pptp")[0], 0)
        while True:
            state = self.next_state(p)
            if state["target"]["state"] == "connected":
                break
        self.assertEqual(state["target"]["hostname"], "at.example")
        p.send_signal(signal.SIGINT)
        self.assertEqual(p.wait(timeout=10), 0)

        # Without --json: the lines of quellor status; the service going
        # away ends the watch with status 1.
        p = self.watch()
        self.assertRegex(p.stdout.readline().decode(),
                         r"^\d\d:\d\d:\d\d (Connected|Reconnecting) to Austria \(at\.example\)")
        self.sb.stop_service()
        self.assertEqual(p.wait(timeout=10), 1)
        self.assertIn(b"Error: quellorservice ended the watch", p.stdout.read())


class SelectionCommandsTest(ClientTest):
    def setUp(self):
        super().setUp()
        self.login()

    def test_show_and_list(self):
        self.assertEqual(self.quellor("server", "show"), (0, "de.example   Germany\n", ""))
        self.assertEqual(self.quellor("server", "list"),
                         (0, "Quellor Servers\nat.example Austria\nfr.example France - Paris\n"
                             "de.example Germany\n", ""))
        self.assertEqual(self.quellor("protocol", "show"), (0, "openvpn256\n", ""))
        self.assertEqual(self.quellor("protocol", "list"),
                         (0, "Quellor Protocols\npptp\nopenvpn160\nopenvpn256\nscintra\n", ""))

    def test_set_by_text(self):
        self.assertEqual(self.quellor("server", "set", "Paris"),
                         (0, "Success: France - Paris set as new default\n", ""))
        self.assertEqual(self.selection(), ("fr.example", "openvpn256"))
        self.assertEqual(self.quellor("protocol", "set", " pptp "),
                         (0, "Success: pptp set as new default\n", ""))
        self.assertEqual(self.selection(), ("fr.example", "pptp"))
        self.assertEqual(self.quellor("server", "set", "at.example"),
                         (0, "Success: Austria set as new default\n", ""))
        self.assertEqual(self.selection(), ("at.example", "pptp"))
        self.assertEqual(self.quellor("server", "show"), (0, "at.example   Austria\n", ""))

        self.assertEqual(self.quellor("server", "set", "paris"),
                         (1, "Could not set server:  Server not found.\n", ""))
        self.assertEqual(self.quellor("protocol", "set", "OpenVPN256"),
                         (1, 'Could not set protocol:  Protocol not found.\nDid you mean "openvpn256"?\n', ""))
        self.assertEqual(self.selection(), ("at.example", "pptp"))

    def test_set_by_number(self):
        cases = [
            # (typed, status, last line, selection afterwards)
            ("2\n", 0, "Success: France - Paris set as new default\n", ("fr.example", "openvpn256")),
            ("\n\n  3\n", 0, "Success: Germany set as new default\n", ("de.example", "openvpn256")),
            ("0\n", 1, "Could not set server:  Number of selection is invalid.\n", None),
            ("-1\n", 1, "Could not set server:  Number of selection is invalid.\n", None),
            ("4\n", 1, "Could not set server:  Number of selection is invalid.\n", None),
            ("", 1, "Could not set server:  no number was entered\n", None),
            ("x\n", 1, "Could not set server:  the answer is not a number\n", None),
        ]
        for typed, status, last, selected in cases:
            with self.subTest(typed=typed):
                before = self.selection()
                self.assertEqual(self.quellor("server", "set", stdin=typed),
                                 (status, NUMBERED_SERVERS + last, ""))
                self.assertEqual(self.selection(), selected or before)

        self.assertEqual(self.quellor("protocol", "set", stdin="\n4\n"),
                         (0, NUMBERED_PROTOCOLS + "Success: scintra set as new default\n", ""))
        self.assertEqual(self.selection(), ("de.example", "scintra"))
        self.assertEqual(self.quellor("protocol", "set", stdin="5\n"),
                         (1, NUMBERED_PROTOCOLS +
                          "Could not set protocol:  Number of selection is invalid.\n", ""))


class ProgressTest(ClientTest):
    """The line that tells a person at a terminal what quellor waits for."""

    # Drawn in place while the service works, with the seconds waited, and
    # erased before the result.
    WAITING = "^(\r\x1b\\[KConnecting to (austr|Austria) over openvpn160\u2026 \\d+ s)+\r\x1b\\[K"

    def test_shown_while_waiting_and_erased_on_a_terminal_only(self):
        self.login()
        self.sb.script("nmcli", ["connection", "up"], sleep=1.5)
        status, out = self.terminal("connect", "austr", "openvpn160").finish(progress=True)
        self.assertEqual(status, 0)
        # The time taken follows the result, with the name the service chose.
        self.assertRegex(out, self.WAITING +
                         "Success! Quellor Connected\nConnected to Austria in \\d+\\.\\d s\n$")

        # Piped: what scripts have always seen, and nothing else anywhere.
        self.assertEqual(self.quellor("connect", "austr", "openvpn160"),
                         (0, "Success! Quellor Connected\n", ""))

        # Ctrl-C while the service connects: the line goes, one line tells
        # what goes on, status 130; the service still brings the VPN up.
        # (A connect to the target already up changes nothing: down first.)
        self.assertEqual(self.quellor("disconnect")[0], 0)
        self.sb.clear_script("nmcli")
        self.sb.script("nmcli", ["connection", "up"], sleep=3)
        self.sb.clear_calls()
        t = self.terminal("connect", "austr", "openvpn160")
        t.expect("Connecting to Austria over openvpn160\u2026")
        t.type("\x03")
        status, out = t.finish(progress=True)
        self.assertEqual(status, 130)
        self.assertRegex(out, "^(\r\x1b\\[KConnecting to (austr|Austria) over openvpn160\u2026 \\d+ s)+"
                              "(\\^C)?\r\x1b\\[KInterrupted; the service goes on connecting "
                              '\\("quellor disconnect" stops it\\)\n$')
        deadline = time.monotonic() + 30
        while ["connection", "up", "id", "Quellor"] not in [argv[-4:] for argv in self.sb.calls("nmcli")]:
            self.assertLess(time.monotonic(), deadline, self.sb.calls("nmcli"))
            time.sleep(0.1)

        # A failure is printed once the line is gone.
        self.assertEqual(self.quellor("disconnect")[0], 0)
        self.sb.clear_script("nmcli")
        self.sb.script("nmcli", ["connection", "up"], exit=4, sleep=1.5)
        status, out = self.terminal("connect", "austr", "openvpn160").finish(progress=True)
        self.assertEqual(status, 1)
        self.assertRegex(out, self.WAITING + "Error: could not connect to austr over openvpn160: "
                                             "Server connect request failed: exit status 4\n$")


class HostileNamesTest(ClientTest):
    """Names and host names from the account reach a terminal inert: no
    escape sequence, no line of their own, no reordered text."""

    # name, host name, how the two show
    HOSTILE = [
        ("Title\x1b]0;pwned\x07", "title.example", "Title\\x1B]0;pwned\\x07"),
        ("Report\x1b[6n\x1b[21t", "report.example", "Report\\x1B[6n\\x1B[21t"),
        ("Clear", "c1\u009b2J.example", "c1\\xC2\\x9B2J.example"),
        ("Fake\nde.example Germany", "fake.example", "Fake\\nde.example Germany"),
        ("Bidi \u202eexe.txt", "bidi\u2066.example", "Bidi \\u202Eexe.txt"),
    ]
    RAW = [b"\x1b", "\u009b".encode(), "\u202e".encode(), "\u2066".encode(), b"\x07"]

    def setUp(self):
        super().setUp()
        locations = [{"Name": name, "Hostname": host, "IP": "198.18.0.%d" % (30 + i), "Rank": i,
                      "CountryCode": "XX", "Region": "Europe"}
                     for i, (name, host, _) in enumerate(self.HOSTILE)]
        self.account_answer(200, dict(SETTINGS, Vpn=dict(SETTINGS["Vpn"], Locations=locations)))
        self.login()
        self.assertEqual(self.quellor("connect", "title.example", "pptp")[0], 0)

    def on_terminal(self, *args, until=None):
        t = self.terminal(*args)
        if until:
            t.expect(until)
            t.type("\x03")  # ^C ends the watch
        status, out = t.finish()
        for raw in self.RAW:
            self.assertNotIn(raw, t.output, args)
        return status, out

    def test_server_list_show_status_and_watch(self):
        status, out = self.on_terminal("server", "list")
        self.assertEqual(status, 0)
        lines = out.splitlines()
        self.assertEqual(len(lines), 1 + len(self.HOSTILE), out)  # no forged line
        for name, host, shown in self.HOSTILE:
            self.assertTrue(any(shown in line for line in lines), (shown, out))
        self.assertIn("c1\\xC2\\x9B2J.example Clear", lines)
        self.assertIn("bidi\\u2066.example Bidi \\u202Eexe.txt", lines)

        self.assertEqual(self.on_terminal("server", "show"), (0, "title.example   Title\\x1B]0;pwned\\x07\n"))
        for args in (["status"], ["status", "--watch"]):
            with self.subTest(args=args):
                status, out = self.on_terminal(*args, until="Kill switch" if "--watch" in args else None)
                self.assertEqual(status, 0)
                self.assertRegex(out, r"^(\d\d:\d\d:\d\d )?(Connected|Reconnecting) to Title\\x1B\]0;pwned\\x07 "
                                      r"\(title\.example\) over pptp")

        # As JSON the names stay exactly what the account says.
        code, out, _ = self.quellor("status", "--json")
        self.assertEqual(json.loads(out)["server"], self.HOSTILE[0][0])


def read_until_closed(master, timeout=60):
    """What a shell on `master` wrote until it ended."""
    output = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if select.select([master], [], [], 1)[0]:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            output += chunk
    return output.decode()


def fish_quote(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


def shell_words(line):
    """The words bash reads from `line`."""
    r = subprocess.run(["bash", "--norc", "-c", 'printf "%s\\0" ' + line], capture_output=True, timeout=30)
    return r.stdout.decode().split("\0")[:-1]


def after_completion(typed, reply):
    """The word on the line once readline has put `reply` in place of
    `typed`: inside a quote left open it replaces what follows the quote,
    and closes it."""
    quote, opened = None, 0
    i = 0
    while i < len(typed):
        c = typed[i]
        if quote == "'":
            quote = None if c == "'" else quote
        elif c == "\\":
            i += 1
        elif quote == '"':
            quote = None if c == '"' else quote
        elif c in "'\"":
            quote, opened = c, i
        i += 1
    return typed[:opened + 1] + reply + quote if quote else reply


class CompletionTest(ClientTest):
    """Bash completion of server names, host names and protocols, through
    the completion script and bash's own machinery."""

    SCRIPT = os.path.join(sandbox.SOURCE_DIR, "packaging", "quellor.bash-completion")
    NAMES = ["France - Paris", "France - Lyon", "O'Brien's \"Pub\" $HOME"]

    def setUp(self):
        super().setUp()
        locations = [{"Name": name, "Hostname": "h%d.example" % i, "IP": "198.18.0.%d" % (20 + i),
                      "Rank": i, "CountryCode": "XX", "Region": "Europe"}
                     for i, name in enumerate(self.NAMES)]
        self.account_answer(200, dict(SETTINGS, Vpn=dict(SETTINGS["Vpn"], Locations=locations)))
        self.login()

    def env(self, **extra):
        env = super().env(**extra)
        env["PATH"] = os.path.dirname(sandbox.binary("quellor")) + ":" + env.get("PATH", "/usr/bin:/bin")
        return env

    def complete(self, *words):
        """COMPREPLY for `quellor words...`, the last word being the one typed."""
        script = ('source "$1"; shift; COMP_WORDS=(quellor "$@"); COMP_CWORD=$#; _quellor; '
                  'printf "%s\\0" "${COMPREPLY[@]}"')
        r = subprocess.run(["bash", "--norc", "-c", script, "bash", self.SCRIPT, *words],
                           env=self.env(), capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        return [w for w in r.stdout.decode().split("\0") if w]

    def test_names_complete_into_one_word_however_quoted(self):
        cases = [
            # (words, the one name bash reads once the reply is in place)
            (("connect", "Fr"), None),
            (("connect", "France\\ -\\ P"), "France - Paris"),
            (("server", "set", '"France - L'), "France - Lyon"),
            (("connect", "'France - L"), "France - Lyon"),
            (("connect", "O"), self.NAMES[2]),
            (("server", "set", "'O'\\''B"), self.NAMES[2]),
            (("connect", '"O'), self.NAMES[2]),
            (("connect", "--servername", "=", "h1"), "h1.example"),
        ]
        for words, name in cases:
            with self.subTest(words=words):
                replies = self.complete(*words)
                if name is None:
                    self.assertEqual([shell_words(r) for r in sorted(replies)],
                                     [["France - Lyon"], ["France - Paris"]])
                    continue
                self.assertEqual(len(replies), 1, replies)
                self.assertEqual(shell_words(after_completion(words[-1], replies[0])), [name])

    def test_what_each_place_completes_to(self):
        self.assertEqual(sorted(self.complete("connect", "")),
                         sorted(["France\\ -\\ Paris", "France\\ -\\ Lyon",
                                 "O\\'Brien\\'s\\ \\\"Pub\\\"\\ \\$HOME",
                                 "h0.example", "h1.example", "h2.example"]))
        self.assertEqual(self.complete("connect", "h0.example", "open"), ["openvpn160", "openvpn256"])
        self.assertEqual(self.complete("c", "--protocol", "s"), ["scintra"])
        self.assertEqual(self.complete("protocol", "set", ""), ["pptp", "openvpn160", "openvpn256", "scintra"])
        self.assertEqual(self.complete("connect", "h0.example", "pptp", ""), [])
        self.assertEqual(self.complete("lo"), ["login", "logout"])
        # Nothing when the service refuses: nobody is logged in.
        self.quellor("logout")
        self.assertEqual(self.complete("connect", ""), [])
        self.assertEqual(self.complete("protocol", "set", ""), [])

    def test_tab_in_an_interactive_shell(self):
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        env = dict(self.env(), TERM="dumb", INPUTRC="/dev/null", PS1="$ ")
        shell = subprocess.Popen(["bash", "--noprofile", "--norc", "-i"], stdin=slave, stdout=slave,
                                 stderr=slave, env=env, start_new_session=True, cwd="/")
        os.close(slave)
        self.addCleanup(shell.wait)
        self.addCleanup(shell.kill)
        # Each line completed with Tab, then run as printf's arguments.
        os.write(master, ('source %s\n' % self.SCRIPT).encode())
        os.write(master, b"quellor connect Fra\tP\t\x01printf '[%s]' \n")
        os.write(master, b'quellor server set "O\t\x01printf \'[%s]\' \n')
        os.write(master, b"exit\n")
        text = read_until_closed(master)
        self.assertIn("[quellor][connect][France - Paris]", text)
        self.assertIn("[quellor][server][set][%s]" % self.NAMES[2], text)

    def script_of(self, shell):
        """The completion script `quellor --generate-completion=SHELL`
        prints, in a file."""
        status, script, _ = self.quellor("--generate-completion=" + shell)
        self.assertEqual(status, 0)
        path = os.path.join(self.sb.root, "completion." + shell)
        with open(path, "w") as f:
            f.write(script)
        return path

    def test_the_programs_scripts(self):
        with open(self.SCRIPT) as f:
            self.assertEqual(self.quellor("--generate-completion=bash"), (0, f.read(), ""))
        self.assertEqual(self.quellor("--generate-completion=tcsh"),
                         (1, 'Error: no completion for the shell "tcsh" (known: bash, fish, zsh)\n', ""))

    def test_zsh_inserts_each_name_quoted_as_typed(self):
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        env = dict(self.env(), TERM="dumb", HOME=self.sb.root)
        shell = subprocess.Popen(["zsh", "-f", "-i"], stdin=slave, stdout=slave, stderr=slave, env=env,
                                 start_new_session=True, cwd="/")
        os.close(slave)
        self.addCleanup(shell.wait)
        self.addCleanup(shell.kill)
        os.write(master, ("PS1='$ '; autoload -Uz compinit; compinit -u; source %s\n"
                          % self.script_of("zsh")).encode())
        lines = [b"quellor connect Fra\tP\t", b"quellor server set O\t", b'quellor connect "O\t',
                 b"quellor c --protocol s\t", b"quellor connect --servername=h1\t", b"quellor killswitch la\t"]
        for line in lines:
            # Each line completed with Tab, then run as printf's arguments.
            os.write(master, line + b"\x01printf '[%s]' \n")
            time.sleep(0.5)
        os.write(master, b"exit\n")
        text = read_until_closed(master)
        for words in (["connect", "France - Paris"], ["server", "set", self.NAMES[2]],
                      ["connect", self.NAMES[2]], ["c", "--protocol", "scintra"],
                      ["connect", "--servername=h1.example"], ["killswitch", "lan"]):
            self.assertIn("[quellor]" + "".join("[%s]" % w for w in words), text)

    def test_fish_lists_each_place_with_descriptions(self):
        script = self.script_of("fish")

        def complete(line):
            r = subprocess.run(["fish", "--no-config", "-c", "source %s; complete -C%s" % (script, fish_quote(line))],
                               env=dict(self.env(), HOME=self.sb.root), capture_output=True, timeout=30)
            self.assertEqual(r.returncode, 0, r.stderr)
            return sorted(r.stdout.decode().splitlines())

        self.assertEqual(complete("quellor connect "),
                         sorted(["%s\th%d.example" % (n, i) for i, n in enumerate(self.NAMES)] +
                                ["h%d.example\t%s" % (i, n) for i, n in enumerate(self.NAMES)]))
        # Words before are read with their quotes removed.
        self.assertEqual(complete("quellor connect 'France - Lyon' open"), ["openvpn160", "openvpn256"])
        self.assertEqual(complete("quellor connect --servername=h2"),
                         ["--servername=h2.example\t" + self.NAMES[2]])
        self.assertEqual(complete("quellor autoconnect "),
                         ["fastest\tTurn auto-connect on, to the server with the lowest round trip at each boot",
                          "h\tShows a list of commands or help for one command",
                          "help\tShows a list of commands or help for one command",
                          "off\tTurn auto-connect off", "on\tTurn auto-connect on"])
        self.assertIn("--protocol\tProtocol to use for the connection", complete("quellor connect --"))
        self.quellor("logout")
        self.assertEqual(complete("quellor connect "), [])


class ReportTest(ClientTest):
    """quellor report through the real service, which runs the host's tools
    (stubs here) as root for the member who asks."""

    USER, PASSWORD = "annabel.lee@example.org", "s3cret-pw"

    def test_written_to_a_file_or_printed_without_a_secret(self):
        self.assertEqual(self.quellor("login", self.USER, self.PASSWORD), (0, "Login result: Authorized\n", ""))
        self.sb.script("nmcli", ["connection", "show"], stdout="vpn.data: username = %s\n" % self.USER)
        self.sb.script("ip", ["-4", "rule"], stdout="0: from all lookup local \x1b[2J\n")
        status, report, err = self.quellor("report", "--stdout")
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(report.startswith("== quellor ==\nquellor version 1.8\n\n== versions ==\n"
                                          "quellorservice version 1.8\n"), report)
        for part in ("== settings ==\n", "user: an\u2026\n", "== status --json ==\n{\"state\":",
                     "vpn.data: username = an\u2026\n", "0: from all lookup local \\x1B[2J\n",
                     "== firewall: table inet quellor ==\n$ nft list table inet quellor\n(could not be read: ",
                     "== the service's last 500 log lines ==\n(could not be read: the service does not run under"):
            self.assertIn(part, report)
        for secret in (self.PASSWORD, self.sb.token(), self.USER, "annabel"):
            self.assertNotIn(secret, report)

        folder = tempfile.mkdtemp(dir=self.sb.root)
        r = subprocess.run([sandbox.binary("quellor"), "report"], env=self.env(), cwd=folder, capture_output=True,
                           text=True, timeout=60)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        written = re.fullmatch("Report written to (%s/quellor-report-\\d{8}-\\d{6}\\.txt)\n" % re.escape(folder),
                               r.stdout)
        self.assertIsNotNone(written, r.stdout)
        self.assertEqual(os.stat(written.group(1)).st_mode & 0o777, 0o600)
        with open(written.group(1)) as f:
            self.assertTrue(f.read().startswith("== quellor ==\n"))


class ServiceNotRunningTest(ClientTest):
    start_service = False

    def test_every_command_says_so_in_one_line_before_asking_anything(self):
        line = "Error: quellorservice is not running (no answer on 127.0.0.1:3747)\n"
        commands = [["login", "ann", "secret"], ["login", "ann"], ["login"], ["logout"],
                    ["refresh"], ["connect"], ["connect", "Austria", "pptp"], ["disconnect"],
                    ["status"], ["status", "--json"], ["server", "show"], ["server", "list"],
                    ["server", "set"], ["protocol", "show"], ["protocol", "set", "pptp"]]
        for args in commands:
            with self.subTest(args=args):
                self.assertEqual(self.quellor(*args, stdin="ann\nsecret\n"), (1, line, ""))

        # Not even a terminal gets a prompt first.
        for args in (["login"], ["connect"]):
            with self.subTest(terminal=args):
                status, out = self.terminal(*args).finish()
                self.assertEqual((status, out), (1, line))
        self.assertEqual(self.account_requests(), [])


if __name__ == "__main__":
    unittest.main()
