"""Black-box sandbox for quellorservice and quellor.

A test script calls ``sandbox.enter()`` first: the script is run again
inside fresh mount, network and UTS namespaces (``unshare --mount --net
--uts --propagation private``) with loopback up, or ends with exit status 77
and a message when namespaces are not available (ctest reports a skip).

Inside, ``Sandbox()`` lays temporary overlays over /etc, /usr/sbin and /run,
so the test may write /etc/quellor/..., /etc/hosts, /etc/os-release and
/usr/sbin/quellor_scintra.sh, and the service finds only the relay's pid
file of this sandbox under /run/quellor, while the host's files stay
untouched; it puts stub tools first in PATH. ``close()`` removes the overlays again, so each
test can have its own sandbox.

    import sandbox
    sandbox.enter()

    sb = sandbox.Sandbox()
    sb.write_properties({"Username": "ann"})
    sb.stub("nmcli")                         # records its calls, answers exit 0
    sb.script("nmcli", ["connection", "up"], exit=4, stderr="no device")
    sb.script("nmcli", ["connection", "down"], hang=True)  # never ends
    sb.hung_pids()                           # [(stub, its child), ...]
    sb.start_service()
    r = sb.request("GET", "/auth")          # with the current token
    r.status, r.body, r.json()
    sb.calls()                               # [("nmcli", [...]), ...] in order
    sb.files_given("nft")                    # [{path: content}] per call
    sb.run_client(["server", "list"])        # build/bin/quellor, CompletedProcess
    sb.set_hostname("other")
    sb.stop_service()
    sb.close()

The account API (tests/support/accountapi/server.py) runs in this process as
https://api.quellor.example on 127.0.0.1:443, with a throwaway CA as the
only authority in the system bundle:

    api = sb.start_account_api()
    api.answer("ann", status=200, body=json.dumps(settings))
    api.answer(status=401, body="{}")        # everybody else
    api.requests()                           # what it received
    sb.stop_account_api()                    # unreachable from now on

Only the standard library of /usr/bin/python3 is used.
"""

import base64
import hashlib
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# The fields the service asks NetworkManager for the connection's state.
STATE_QUERY = ["-t", "-f", "GENERAL.STATE,IP4.ADDRESS,IP6.ADDRESS,IP4.DNS,IP6.DNS"]
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
SUPPORT_DIR = os.path.join(SOURCE_DIR, "tests", "support")
sys.path.insert(0, SUPPORT_DIR)
import namespaces  # noqa: E402


def build_dir():
    return os.environ.get("QUELLOR_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))


def binary(name):
    return os.path.join(build_dir(), "bin", name)


skip = namespaces.skip


def enter():
    """Runs the calling script inside new namespaces; returns there."""
    namespaces.reenter(("mount", "net", "uts"))


def md5b64(text):
    """The access token of a host name."""
    return base64.b64encode(hashlib.md5(text.encode()).digest()[:15]).decode()


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body  # bytes

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return "Response(%d, %r)" % (self.status, self.body)


STUB_TEMPLATE = """#!/usr/bin/python3
import sys
sys.path.insert(0, %(here)r)
import sandbox
sys.exit(sandbox._stub_main(%(name)r, %(state)r))
"""


def _stub_main(name, state):
    """Body of every stub tool: records argv, answers by the first rule
    whose argument prefix matches."""
    args = sys.argv[1:]
    # What the files named by absolute paths held when the tool ran (the
    # ruleset nft is given, say).
    files = {}
    for arg in args:
        if arg.startswith("/") and os.path.isfile(arg):
            with open(arg, errors="replace") as f:
                files[arg] = f.read()
    with open(os.path.join(state, "calls.jsonl"), "a") as log:
        log.write(json.dumps({"tool": name, "argv": args, "files": files}) + "\n")
    rules_path = os.path.join(state, name + ".rules.json")
    rules = []
    if os.path.exists(rules_path):
        with open(rules_path) as f:
            rules = json.load(f)
    for rule in rules:
        prefix = rule["prefix"]
        if args[: len(prefix)] == prefix:
            sys.stdout.write(rule.get("stdout", ""))
            sys.stderr.write(rule.get("stderr", ""))
            if rule.get("repeat"):
                sys.stdout.flush()
                sys.stderr.flush()
                for stream in (sys.stdout.buffer, sys.stderr.buffer):
                    chunk = b"x" * 65536
                    for _ in range(rule["repeat"] // len(chunk)):
                        stream.write(chunk)
                    stream.flush()
            if rule.get("hang"):
                # A child in the same process group hangs too; both pids
                # are noted so that a test can see what was left behind.
                child = subprocess.Popen(["sleep", "1000"])
                with open(os.path.join(state, "hung.pids"), "a") as f:
                    f.write("%d %d\n" % (os.getpid(), child.pid))
                time.sleep(1000)
            if rule.get("sleep"):
                time.sleep(rule["sleep"])
            return rule.get("exit", 0)
    if name == "nmcli" and len(args) >= 3 and args[0] in ("connection", "con") and args[1] == "load":
        return _nmcli_load(args[2:])
    return 0


def _nmcli_load(paths):
    """`nmcli connection load FILE...` as NetworkManager answers it: a
    profile that is not 0600 and owned by root is ignored with a line on
    standard error, a missing one silently; the exit status is 0 either way."""
    for path in paths:
        try:
            st = os.stat(path)
        except OSError:
            continue
        if st.st_uid != 0 or st.st_mode & 0o077:
            sys.stderr.write("Could not load file '%s'\n" % path)
    return 0


def running(pid):
    """Whether process `pid` exists and has not ended (a zombie has)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return False
    return stat[stat.rindex(")") + 2] != "Z"


def children(pid):
    """[(pid, state letter)] of the processes whose parent is `pid`."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except (FileNotFoundError, ProcessLookupError):
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == pid:
            out.append((int(entry), fields[0]))
    return out


class Sandbox:
    """Overlays over /etc and /usr/sbin, stub tools, the service process."""

    SERVICE_ADDRESS = ("127.0.0.1", 3747)
    PROPERTIES = "/etc/quellor/quellor_service.conf"

    def __init__(self, hostname="quellor-test"):
        if not namespaces.inside():
            raise RuntimeError("call sandbox.enter() first")
        self.root = tempfile.mkdtemp(prefix="quellor-sandbox-")
        # The overlays' upper directories must not sit on an overlay
        # themselves, so they live on a tmpfs of their own.
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", self.root], check=True)
        self.mounts = [self.root]
        for target in ("/etc", "/usr/sbin", "/run"):
            tag = target.strip("/").replace("/", "_")
            upper = os.path.join(self.root, tag + "-upper")
            work = os.path.join(self.root, tag + "-work")
            os.makedirs(upper)
            os.makedirs(work)
            opts = "lowerdir=%s,upperdir=%s,workdir=%s" % (target, upper, work)
            r = subprocess.run(["mount", "-t", "overlay", "overlay", "-o", opts, target],
                               capture_output=True, text=True)
            if r.returncode != 0:
                self.close()
                skip("overlay mounts are not available: " + r.stderr.strip())
            self.mounts.append(target)
        self.bin = os.path.join(self.root, "bin")
        self.state = os.path.join(self.root, "state")
        os.makedirs(self.bin)
        os.makedirs(self.state)
        open(os.path.join(self.state, "calls.jsonl"), "w").close()
        os.makedirs("/etc/quellor", exist_ok=True)
        os.makedirs("/etc/NetworkManager/system-connections", exist_ok=True)
        self.set_hostname(hostname)
        self.service = None
        self.service_out = os.path.join(self.root, "service.out")
        self.service_err = os.path.join(self.root, "service.err")
        self.helpers = []  # other processes started for the test

    # Files ---------------------------------------------------------------

    def write_file(self, path, text, mode=0o644):
        """Writes a file inside the overlay; an existing path (a link out of
        the overlay, say) is removed first so the write stays inside."""
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if os.path.lexists(path):
            os.unlink(path)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)

    def write_properties(self, value):
        """A dict (written as JSON) or the file's exact text."""
        text = value if isinstance(value, str) else json.dumps(value, indent=4)
        self.write_file(self.PROPERTIES, text, 0o600)

    def read_properties(self):
        with open(self.PROPERTIES) as f:
            return json.load(f)

    def install_templates(self, source=None):
        """Copies the project's templates to /etc/quellor/templates/."""
        source = source or os.path.join(SOURCE_DIR, "templates")
        target = "/etc/quellor/templates"
        if os.path.isdir(target):
            shutil.rmtree(target)
        shutil.copytree(source, target)

    def write_os_release(self, name="Debian GNU/Linux", version="12 (bookworm)"):
        """/etc/os-release is a link out of the overlay; it is replaced by a
        file of its own."""
        self.write_file("/etc/os-release", 'NAME="%s"\nVERSION="%s"\n' % (name, version))

    def set_hostname(self, name):
        subprocess.run(["hostname", name], check=True)

    def token(self):
        return md5b64(socket.gethostname())

    # Stub tools ----------------------------------------------------------

    def stub(self, name, path=None):
        """Installs a recording stub for `name` in the stub directory (or at
        the absolute `path`, e.g. /usr/sbin/quellor_scintra.sh)."""
        target = path or os.path.join(self.bin, name)
        self.write_file(target, STUB_TEMPLATE % {"here": HERE, "name": name, "state": self.state},
                        0o755)
        return target

    def stub_host_tools(self, default_route):
        """Stubs nmcli, ip and the relay start script, with `ip route show`
        answering `default_route`. killall is stubbed too, so that a call
        of it would be recorded, never run: the service ends no process by
        name. busctl is stubbed so that no question reaches the host's
        system bus."""
        for tool in ("nmcli", "ip", "killall", "busctl"):
            self.stub(tool)
        self.stub("quellor_scintra.sh", path="/usr/sbin/quellor_scintra.sh")
        self.script("ip", ["route", "show"], stdout=default_route)

    def script(self, name, prefix, exit=0, stdout="", stderr="", sleep=0, hang=False, repeat=0):
        """Adds an answer rule for stub `name`: calls whose arguments begin
        with `prefix` print `stdout`/`stderr` and end with `exit`. Rules
        are tried in the order added; no match answers 0 with no output.
        `repeat`: then about that many more bytes on each stream. `hang`:
        then never end (see hung_pids())."""
        path = os.path.join(self.state, name + ".rules.json")
        rules = []
        if os.path.exists(path):
            with open(path) as f:
                rules = json.load(f)
        rules.append({"prefix": list(prefix), "exit": exit, "stdout": stdout, "stderr": stderr,
                      "sleep": sleep, "hang": hang, "repeat": repeat})
        with open(path, "w") as f:
            json.dump(rules, f)

    def clear_script(self, name):
        path = os.path.join(self.state, name + ".rules.json")
        if os.path.exists(path):
            os.unlink(path)

    def calls(self, name=None):
        """Recorded calls in order: [(tool, argv)], or [argv] for one tool."""
        out = []
        with open(os.path.join(self.state, "calls.jsonl")) as f:
            for line in f:
                entry = json.loads(line)
                if name is None:
                    out.append((entry["tool"], entry["argv"]))
                elif entry["tool"] == name:
                    out.append(entry["argv"])
        return out

    def files_given(self, name):
        """For each recorded call of tool `name`: {path: content} of the
        files its arguments named."""
        with open(os.path.join(self.state, "calls.jsonl")) as f:
            return [entry.get("files", {}) for entry in map(json.loads, f) if entry["tool"] == name]

    def hung_pids(self):
        """[(stub pid, its child's pid)] of every stub run that hung."""
        path = os.path.join(self.state, "hung.pids")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [tuple(int(p) for p in line.split()) for line in f if line.strip()]

    def clear_calls(self):
        open(os.path.join(self.state, "calls.jsonl"), "w").close()

    # The service ---------------------------------------------------------

    def service_env(self):
        # The stub nft of these tests stands for the firewall: the service
        # writes its table with nft, not over its own netlink socket.
        return {"PATH": self.bin + ":/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8", "QUELLOR_FIREWALL": "nft"}

    def start_service(self, wait=True, address=None, wrapper=(), prefix=()):
        """Starts build/bin/quellorservice (behind the command words of
        `wrapper` and `prefix`, e.g. ["unshare", ...] or ["prlimit",
        "--nofile=1024"]); waits until it accepts connections on `address`
        (default 127.0.0.1:3747)."""
        assert self.service is None, "service already running"
        with open(self.service_out, "ab") as out, open(self.service_err, "ab") as err:
            self.service = subprocess.Popen(
                list(wrapper) + list(prefix) + [binary("quellorservice")], cwd="/", env=self.service_env(),
                stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        if wait:
            self.wait_listening(address or self.SERVICE_ADDRESS)
        return self.service

    def wait_listening(self, address, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.service is not None and self.service.poll() is not None:
                raise RuntimeError("quellorservice ended with %d: %s" % (
                    self.service.returncode, self.service_stderr()))
            try:
                socket.create_connection(address, timeout=1).close()
                return
            except OSError:
                time.sleep(0.02)
        raise RuntimeError("quellorservice does not listen on %s:%d" % address)

    def stop_service(self):
        """Kills the service (it has no orderly shutdown) and waits."""
        if self.service is not None:
            if self.service.poll() is None:
                self.service.kill()
            self.service.wait()
            self.service = None

    def service_stdout(self):
        with open(self.service_out, errors="replace") as f:
            return f.read()

    def service_stderr(self):
        with open(self.service_err, errors="replace") as f:
            return f.read()

    def run_client(self, args, input=None, env=None, timeout=60):
        """Runs build/bin/quellor with `args` (a list) and the stub PATH;
        returns the CompletedProcess with text stdout and stderr."""
        full_env = self.service_env()
        full_env.update(env or {})
        return subprocess.run([binary("quellor")] + list(args), input=input, env=full_env,
                              capture_output=True, text=True, timeout=timeout, cwd="/")

    # HTTP ----------------------------------------------------------------

    def request(self, method, path, body=None, token=True, headers=None,
                address=None, timeout=30):
        """One request on its own connection. `token`: True for the current
        host's token, None for no Authorization header, or a header value
        text to send as it is."""
        host, port = address or self.SERVICE_ADDRESS
        conn = http.client.HTTPConnection(host, port, timeout=timeout)
        all_headers = dict(headers or {})
        if token is True:
            all_headers["Authorization"] = "Token " + self.token()
        elif token is not None:
            all_headers["Authorization"] = token
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode()
        try:
            conn.request(method, path, body=body, headers=all_headers)
            resp = conn.getresponse()
            return Response(resp.status, dict(resp.getheaders()), resp.read())
        finally:
            conn.close()

    # The account API -------------------------------------------------------

    ACCOUNT_API_HOST = "api.quellor.example"
    CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"

    def start_account_api(self):
        sys.path.insert(0, os.path.join(SUPPORT_DIR, "accountapi"))
        import server as accountapi  # noqa: E402
        certs = os.path.join(self.root, "certs")
        accountapi.make_certs(certs, (self.ACCOUNT_API_HOST,))
        with open(os.path.join(certs, "ca.pem")) as f:
            self.write_file(self.CA_BUNDLE, f.read())
        self.write_file("/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 %s\n" % self.ACCOUNT_API_HOST)
        self.account_api = accountapi.Server(
            os.path.join(certs, "server.pem"), os.path.join(certs, "server.key"),
            os.path.join(self.root, "accountapi"), "127.0.0.1", 443).start()
        return self.account_api

    def stop_account_api(self):
        if getattr(self, "account_api", None) is not None:
            self.account_api.stop()
            self.account_api = None

    # Clean-up --------------------------------------------------------------

    def start_helper(self, argv, **kwargs):
        """Starts another process for the test; close() ends it."""
        proc = subprocess.Popen(argv, **kwargs)
        self.helpers.append(proc)
        return proc

    def close(self):
        self.stop_service()
        self.stop_account_api()
        for proc in self.helpers:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        self.helpers = []
        for target in reversed(self.mounts):
            subprocess.run(["umount", "-l", target], check=False)
        self.mounts = []
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
