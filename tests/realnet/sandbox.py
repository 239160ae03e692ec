"""A two-sided network sandbox with real NetworkManager and real VPN servers.

Server side (its own network namespace): OpenVPN over UDP 1194 and over TCP
443 on the location address, an stunnel server reached through the TCP
server's port sharing in front of a third OpenVPN server, and optionally the
HTTPS account API on its own address.

Client side (its own network, mount and UTS namespaces): a private /run, an
overlay over /etc and /usr/sbin, clean /etc/NetworkManager and
/var/lib/NetworkManager, a fresh read-only /sys with the cgroup v2 hierarchy, a private system D-Bus and
NetworkManager managing the veth link towards the server side.

Nothing of the host changes: every address lives inside the two namespaces
(198.18.0.0/15), every file written lands in a temporary directory, and every
process that ran in either namespace is killed by PID at the end.

    with Sandbox() as sb:
        sb.client(["nmcli", "connection", "show"])

Run `sandbox.py shell` for an interactive shell on the client side.
"""

import ctypes
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import namespaces  # noqa: E402

# Addresses, all inside the benchmarking range.
CLIENT_ADDR = "198.18.0.2"
GATEWAY_ADDR = "198.18.0.1"          # server side of the veth pair
LOCATION_ADDR = "198.18.1.1"         # where the VPN servers listen
DEAD_ADDR = "198.18.1.9"             # routed to the server side, nobody there
API_ADDR = "198.18.2.1"              # the account API
OUTSIDE_ADDR = "198.18.3.1"          # stands for the internet: reachable directly and through each tunnel
# IPv6 on the link, only with Sandbox(ipv6=True); from the documentation range.
CLIENT_ADDR6 = "2001:db8::2"
GATEWAY_ADDR6 = "2001:db8::1"
OUTSIDE_ADDR6 = "2001:db8:3::1"
UDP_TUNNEL_SERVER = "198.19.0.1"     # OpenVPN over UDP 1194
TCP_TUNNEL_SERVER = "198.19.1.1"     # OpenVPN over TCP 443
RELAY_TUNNEL_SERVER = "198.19.2.1"   # OpenVPN behind the stunnel server
TUNNEL_NETWORK = "198.19.0.0/16"    # reachable only through a tunnel

API_HOST = "api.quellor.example"
VPN_USER = "demo@quellor.example"
VPN_PASSWORD = "throwaway-demo-pass"

SCINTRA_PORT = 44194

_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # A sandbox process must not outlive the harness that started it.
    ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


# Runs beside the harness in a session of its own. When its input closes,
# that is, when the harness is gone however it ended, it kills what is left
# in the sandbox's namespaces and removes the sandbox's files.
_WATCHDOG = r"""
import os, shutil, signal, sys, time
nets, holders, folder = sys.argv[1].split(","), sys.argv[2].split(","), sys.argv[3]
sys.stdin.buffer.read()
for _ in range(40):
    found = False
    for e in os.listdir("/proc"):
        if e.isdigit() and int(e) != os.getpid():
            try:
                if os.readlink("/proc/%s/ns/net" % e) in nets:
                    os.kill(int(e), signal.SIGKILL)
                    found = True
            except OSError:
                pass
    if not found:
        break
    time.sleep(0.05)
for h in holders:
    try:
        os.kill(int(h), signal.SIGKILL)
    except OSError:
        pass
if sys.argv[4] == "remove":
    shutil.rmtree(folder, ignore_errors=True)
"""



def _end(proc):
    """Terminates a process we started, and kills it if it lingers."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()

def tunnel_dns(subnet):
    """The name server a VPN server pushes: its own address in the tunnel,
    reachable through the tunnel only."""
    return subnet.rsplit(".", 1)[0] + ".1"


class SandboxUnavailable(Exception):
    """The machine lacks what the sandbox needs (root, tun, namespaces)."""


def check_available():
    """Raises SandboxUnavailable with a reason when the sandbox cannot run."""
    if os.geteuid() != 0:
        raise SandboxUnavailable("needs root")
    if not os.path.exists("/dev/net/tun"):
        raise SandboxUnavailable("/dev/net/tun is missing")
    for tool in ("unshare", "nsenter", "ip", "NetworkManager", "nmcli",
                 "dbus-daemon", "openvpn", "stunnel4", "openssl", "ping"):
        if shutil.which(tool) is None and not os.path.exists("/usr/sbin/" + tool):
            raise SandboxUnavailable(tool + " is not installed")
    reason = namespaces.unavailable(("net", "mount", "uts"))
    if reason:
        raise SandboxUnavailable(reason)


def _ns_inode(pid, kind):
    try:
        return os.readlink("/proc/%d/ns/%s" % (pid, kind))
    except OSError:
        return None


class Sandbox:
    def __init__(self, keep_logs_on_failure=True, ipv6=False, dns=False):
        self.ipv6 = ipv6
        # NetworkManager writes the name servers into /etc/resolv.conf (the
        # link's: the gateway; each VPN server pushes its own) instead of
        # leaving DNS alone.
        self.dns = dns
        self.dir = None
        self.keep_logs_on_failure = keep_logs_on_failure
        self.failed = False
        self.server_pid = None
        self.client_pid = None
        self._net_ids = set()
        self._daemons = []           # (name, Popen) in start order
        self._vpn_servers = {}       # name -> (Popen, start arguments)
        self._holders = []
        self._log_files = []
        self._watchdog = None

    # ---- life cycle -------------------------------------------------------

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.failed = True
            self.stop()
            raise
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is not None:
            self.failed = True
        self.stop()
        return False

    def start(self):
        check_available()
        self.dir = tempfile.mkdtemp(prefix="quellor-realnet-")
        os.chmod(self.dir, 0o755)
        for sub in ("logs", "server", "server/tmp", "client", "certs"):
            os.makedirs(self.path(sub), exist_ok=True)
        self._make_certs()
        self.server_pid = self._holder(("net", "mount"))
        self.client_pid = self._holder(("net", "mount", "uts"))
        self._net_ids = {_ns_inode(self.server_pid, "net"), _ns_inode(self.client_pid, "net")}
        self._watchdog = subprocess.Popen(
            ["/usr/bin/python3", "-c", _WATCHDOG, ",".join(self._net_ids),
             "%d,%d" % (self.server_pid, self.client_pid), self.dir, "remove"],
            stdin=subprocess.PIPE, start_new_session=True)
        self._wire()
        self._mount_client()
        self._start_server_side()
        self._start_client_side()

    def stop(self):
        """Kills everything that ran in the sandbox and removes its files."""
        for name, proc in reversed(self._daemons):
            _end(proc)
        self._daemons = []
        # Whatever else ran inside (NetworkManager's openvpn, the relay, helper
        # scripts) is found by its network namespace.
        self.kill_strays()
        for proc in self._holders:
            proc.kill()
            proc.wait()
        self._holders = []
        if self._watchdog is not None:
            # Everything is cleaned up: the watchdog must not act.
            self._watchdog.kill()
            self._watchdog.wait()
            self._watchdog.stdin.close()
            self._watchdog = None
        self.client_pid = self.server_pid = None
        for f in self._log_files:
            f.close()
        self._log_files = []
        if self.dir:
            if self.failed and self.keep_logs_on_failure:
                sys.stderr.write("sandbox logs kept in %s/logs\n" % self.dir)
                self._remove_all_but_logs()
            else:
                shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def _remove_all_but_logs(self):
        for entry in os.listdir(self.dir):
            if entry != "logs":
                full = os.path.join(self.dir, entry)
                if os.path.isdir(full) and not os.path.islink(full):
                    shutil.rmtree(full, ignore_errors=True)
                else:
                    os.unlink(full)

    def processes(self, exclude_holders=True, side=None):
        """PIDs and names of processes inside either namespace, or one side's."""
        found = []
        holders = {self.client_pid, self.server_pid}
        net_ids = self._net_ids
        if side is not None:
            net_ids = {_ns_inode(self.client_pid if side == "client" else self.server_pid, "net")}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            pid = int(entry)
            if pid == os.getpid() or (exclude_holders and pid in holders):
                continue
            if _ns_inode(pid, "net") in net_ids:
                try:
                    with open("/proc/%d/comm" % pid) as f:
                        found.append((pid, f.read().strip()))
                except OSError:
                    pass
        return found

    def kill_strays(self, keep=()):
        """Kills every process inside the namespaces except the holders and `keep`."""
        keep = set(keep)
        for _ in range(20):
            victims = [pid for pid, _ in self.processes() if pid not in keep]
            if not victims:
                return
            for pid in victims:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.05)

    # ---- helpers ----------------------------------------------------------

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def _holder(self, kinds):
        proc = subprocess.Popen(namespaces.unshare_argv(kinds) + ["sleep", "infinity"],
                                preexec_fn=_die_with_parent, stdin=subprocess.DEVNULL)
        self._holders.append(proc)
        # unshare execs into sleep: same PID, namespaces ready once it has.
        deadline = time.time() + 5
        while time.time() < deadline:
            try:
                with open("/proc/%d/comm" % proc.pid) as f:
                    if f.read().strip() == "sleep":
                        return proc.pid
            except OSError:
                break
            time.sleep(0.01)
        raise RuntimeError("namespace holder did not start")

    def _enter(self, pid, uts=False):
        return ["nsenter", "-t", str(pid), "-m", "-n"] + (["-u"] if uts else []) + ["--"]

    def client_argv(self, argv):
        return self._enter(self.client_pid, uts=True) + list(argv)

    def server_argv(self, argv):
        return self._enter(self.server_pid) + list(argv)

    def client(self, argv, check=True, timeout=120, env=None, input=None):
        """Runs argv on the client side and returns the CompletedProcess."""
        return self._run(self.client_argv(argv), check, timeout, env, input)

    def server(self, argv, check=True, timeout=60):
        return self._run(self.server_argv(argv), check, timeout, None, None)

    def _run(self, argv, check, timeout, env, input):
        res = subprocess.run(argv, capture_output=True, text=True, timeout=timeout,
                             env=env, input=input,
                             stdin=None if input is not None else subprocess.DEVNULL)
        if check and res.returncode != 0:
            shown = argv[argv.index("--") + 1:] if "--" in argv else argv
            raise RuntimeError("%s: exit %d\n%s%s" % (" ".join(shown), res.returncode,
                                                     res.stdout, res.stderr))
        return res

    def daemon(self, name, argv, side="client", env=None):
        """Starts a long-running process inside a side, logging to logs/NAME.log."""
        log = open(self.path("logs", name + ".log"), "ab")
        self._log_files.append(log)
        full = self.client_argv(argv) if side == "client" else self.server_argv(argv)
        proc = subprocess.Popen(full, stdout=log, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, preexec_fn=_die_with_parent,
                                env=env)
        self._daemons.append((name, proc))
        return proc

    def stop_daemon(self, proc):
        for i, (name, p) in enumerate(self._daemons):
            if p is proc:
                del self._daemons[i]
                break
        _end(proc)

    def log(self, name):
        try:
            with open(self.path("logs", name + ".log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def write(self, path, text, mode=0o644):
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)

    def write_client_file(self, path, text, mode=0o644):
        """Writes a file as the client side sees it (through its overlay)."""
        host_path = self.client_file(path)
        os.makedirs(os.path.dirname(host_path), exist_ok=True)
        if os.path.lexists(host_path):
            os.unlink(host_path)
        self.write(host_path, text, mode)

    def client_file(self, path):
        """Where a client-side path lives on the host, for paths the sandbox owns."""
        for prefix, upper in (("/etc/NetworkManager/", "client/nm-etc/"),
                              ("/var/lib/NetworkManager/", "client/nm-lib/"),
                              ("/etc/", "client/etc-upper/"),
                              ("/usr/sbin/", "client/sbin-upper/")):
            if path.startswith(prefix):
                return self.path(upper + path[len(prefix):])
        raise ValueError("not a sandbox-owned path: " + path)

    def wait_for(self, what, probe, timeout=10.0, interval=0.05):
        deadline = time.time() + timeout
        while True:
            if probe():
                return
            if time.time() > deadline:
                raise RuntimeError("timed out waiting for " + what)
            time.sleep(interval)

    # ---- certificates -----------------------------------------------------

    def _openssl(self, *args):
        subprocess.run(["openssl"] + list(args), check=True, capture_output=True,
                       cwd=self.path("certs"))

    def _make_certs(self):
        o = self._openssl
        o("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
          "-nodes", "-keyout", "ca.key", "-out", "ca.crt", "-days", "2",
          "-subj", "/CN=Sandbox VPN CA")
        for name, san in (("server", "DNS:vpn.sandbox,IP:" + LOCATION_ADDR),
                          ("api", "DNS:" + API_HOST)):
            o("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name)
            ext = self.path("certs", name + ".ext")
            usage = "serverAuth"
            self.write(ext, "subjectAltName=%s\nextendedKeyUsage=%s\n"
                       "keyUsage=digitalSignature,keyAgreement\n" % (san, usage))
            o("x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key",
              "-CAcreateserial", "-out", name + ".crt", "-days", "2", "-extfile", ext)
        for f in os.listdir(self.path("certs")):
            os.chmod(self.path("certs", f), 0o644 if f.endswith(".crt") else 0o600)

    # ---- network ----------------------------------------------------------

    def _wire(self):
        self.client(["ip", "link", "add", "veth0", "type", "veth", "peer", "name", "veth1",
                     "netns", str(self.server_pid)])
        self.client(["ip", "link", "set", "lo", "up"])
        s = self.server
        s(["ip", "link", "set", "lo", "up"])
        s(["ip", "addr", "add", GATEWAY_ADDR + "/30", "dev", "veth1"])
        s(["ip", "link", "set", "veth1", "up"])
        for addr in (LOCATION_ADDR, API_ADDR, OUTSIDE_ADDR):
            s(["ip", "addr", "add", addr + "/32", "dev", "lo"])
        # The tunnel servers' addresses answer only through their tunnels, as
        # a VPN's inside addresses would: what reaches them over the link is
        # dropped. The rule must come before the local table, which would
        # otherwise deliver it.
        s(["ip", "rule", "add", "pref", "10", "iif", "veth1", "to", TUNNEL_NETWORK, "blackhole"])
        s(["ip", "rule", "add", "pref", "100", "lookup", "local"])
        s(["ip", "rule", "del", "pref", "0", "lookup", "local"])
        if self.ipv6:
            s(["ip", "addr", "add", GATEWAY_ADDR6 + "/64", "dev", "veth1", "nodad"])
            s(["ip", "addr", "add", OUTSIDE_ADDR6 + "/128", "dev", "lo"])

    # ---- client file system -----------------------------------------------

    def _mount_client(self):
        c = self.client
        for d in ("etc-upper", "etc-work", "sbin-upper", "sbin-work", "nm-etc", "nm-lib",
                  "nm-etc/system-connections", "nm-etc/conf.d", "nm-etc/VPN"):
            os.makedirs(self.path("client", d), exist_ok=True)
        c(["mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/run"])
        c(["mount", "-t", "overlay", "overlay", "-o",
           "lowerdir=/etc,upperdir=%s,workdir=%s" % (self.path("client/etc-upper"),
                                                     self.path("client/etc-work")), "/etc"])
        c(["mount", "-t", "overlay", "overlay", "-o",
           "lowerdir=/usr/sbin,upperdir=%s,workdir=%s" % (self.path("client/sbin-upper"),
                                                          self.path("client/sbin-work")),
           "/usr/sbin"])
        c(["mount", "--bind", self.path("client/nm-etc"), "/etc/NetworkManager"])
        c(["mount", "--bind", self.path("client/nm-lib"), "/var/lib/NetworkManager"])
        # A sysfs of this network namespace, read-only: NetworkManager then takes
        # the devices as they are instead of waiting for udev.
        c(["mount", "-t", "sysfs", "-o", "ro,nosuid,nodev,noexec", "sysfs", "/sys"])
        # The cgroup v2 hierarchy where the fresh /sys hides it, for the
        # cgroup the service makes for split tunnelling (and removes again).
        c(["mount", "-t", "cgroup2", "-o", "nosuid,nodev,noexec", "cgroup2", "/sys/fs/cgroup"], check=False)
        c(["mkdir", "-p", "/run/dbus", "/run/NetworkManager"])
        c(["hostname", "quellor-sandbox"])

        self.write_client_file("/etc/resolv.conf", "# sandbox: no name servers\n")
        self.write_client_file("/etc/hostname", "quellor-sandbox\n")
        self.write_client_file("/etc/hosts",
                               "127.0.0.1 localhost\n127.0.1.1 quellor-sandbox\n"
                               "%s %s\n" % (API_ADDR, API_HOST))
        with open(self.path("certs", "ca.crt")) as f:
            ca = f.read()
        # The only trusted authority inside: the sandbox's own.
        self.write_client_file("/etc/ssl/certs/ca-certificates.crt", ca)

        self.write_client_file("/etc/NetworkManager/NetworkManager.conf", """\
[main]
plugins=keyfile
dns=%(dns)s
rc-manager=%(rc)s
auth-polkit=false
no-auto-default=*
dhcp=internal
systemd-resolved=false

[keyfile]
unmanaged-devices=interface-name:lo

[connectivity]
enabled=false

[logging]
level=INFO
""" % {"dns": "default" if self.dns else "none", "rc": "file" if self.dns else "unmanaged"})
        self.write_client_file("/etc/NetworkManager/system-connections/uplink.nmconnection", """\
[connection]
id=uplink
uuid=6f1d1c2e-1b7a-4c39-9d7e-1f8a2f7c0a01
type=ethernet
interface-name=veth0
autoconnect=true

[ethernet]

[ipv4]
method=manual
address1=%s/30,%s
dns=%s;

[ipv6]
%s
""" % (CLIENT_ADDR, GATEWAY_ADDR, GATEWAY_ADDR,
       "method=manual\naddress1=%s/64,%s\naddr-gen-mode=eui64" % (CLIENT_ADDR6, GATEWAY_ADDR6)
       if self.ipv6 else "method=disabled"), mode=0o600)

    def _dbus_config(self):
        return """\
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Properties"/>
  </policy>
  <includedir>/usr/share/dbus-1/system.d</includedir>
</busconfig>
"""

    def _start_client_side(self):
        conf = self.path("client", "dbus.conf")
        self.write(conf, self._dbus_config())
        self.daemon("dbus", ["dbus-daemon", "--config-file=" + conf, "--nofork", "--nopidfile"])
        self.wait_for("the sandbox D-Bus",
                      lambda: self.client(["test", "-S", "/run/dbus/system_bus_socket"],
                                          check=False).returncode == 0)
        self.nm = self.daemon("NetworkManager", ["NetworkManager", "--no-daemon", "--debug"])
        self.client(["nm-online", "-s", "-q", "-t", "20"], check=False)
        self.client(["nmcli", "--wait", "20", "connection", "up", "id", "uplink"])
        self.wait_for("the default route", lambda: ("default via " + GATEWAY_ADDR) in
                      self.client(["ip", "route", "show"]).stdout)

    # ---- server side ------------------------------------------------------

    def _openvpn_server(self, name, proto, local, port, dev, subnet, ciphers, auth, extra=""):
        # The short keepalive matters: a client that vanished without its exit
        # notice must be forgotten within seconds, or a later client that
        # happens to reuse its UDP source port is taken for it and never gets
        # its push reply.
        cfg = self.path("server", name + ".conf")
        certs = self.path("certs")
        self.write(cfg, """\
mode server
tls-server
proto {proto}
local {local}
port {port}
dev {dev}
dev-type tun
topology subnet
server {subnet} 255.255.255.0
ca {certs}/ca.crt
cert {certs}/server.crt
key {certs}/server.key
dh none
verify-client-cert none
username-as-common-name
duplicate-cn
script-security 2
auth-user-pass-verify {check} via-file
tmp-dir {tmp}
data-ciphers {ciphers}
auth {auth}
keepalive 1 5
push "dhcp-option DNS {dns}"
verb 3
{extra}
""".format(proto=proto, local=local, port=port, dev=dev, subnet=subnet, certs=certs,
           dns=tunnel_dns(subnet),
           check=self.path("server", "check-user"), tmp=self.path("server", "tmp"),
           ciphers=ciphers, auth=auth, extra=extra))
        self._vpn_servers[name] = (self.daemon("openvpn-" + name, ["openvpn", "--config", cfg],
                                               side="server"),
                                   (name, proto, local, port, dev, subnet, ciphers, auth, extra))

    def kill_vpn_server(self, name):
        """Kills the VPN server `name` ("udp", "tcp", "relay") the way a crash would."""
        proc = self._vpn_servers[name][0]
        for i, (_, p) in enumerate(self._daemons):
            if p is proc:
                del self._daemons[i]
                break
        # nsenter runs the server in its own process: killing it kills the server.
        proc.kill()
        proc.wait()

    def start_vpn_server(self, name):
        """Starts a killed VPN server again and waits until it listens."""
        self._openvpn_server(*self._vpn_servers[name][1])
        self.wait_for("the VPN servers", self._servers_listening, timeout=15)

    def _start_server_side(self):
        self.set_vpn_account(VPN_USER, VPN_PASSWORD)
        self.write(self.path("server", "check-user"), """\
#!/bin/sh
# Accepts the one account named in the account file: user, then password.
{ read -r user; read -r pass; } < "$1"
{ read -r want_user; read -r want_pass; } < "%s"
[ "$user" = "$want_user" ] && [ "$pass" = "$want_pass" ]
""" % self.path("server", "account"), mode=0o755)
        self._openvpn_server("udp", "udp4", LOCATION_ADDR, 1194, "tun0", "198.19.0.0",
                             "AES-128-CBC", "SHA1")
        # Port 443 shares OpenVPN with TLS: anything that is no OpenVPN
        # handshake goes to the stunnel server, which unwraps it for the
        # relay's own OpenVPN server on loopback.
        self._openvpn_server("tcp", "tcp4-server", LOCATION_ADDR, 443, "tun1", "198.19.1.0",
                             "AES-256-GCM:AES-256-CBC", "SHA256", "port-share 127.0.0.1 4443")
        self._openvpn_server("relay", "tcp4-server", "127.0.0.1", 1443, "tun2", "198.19.2.0",
                             "AES-256-GCM:AES-256-CBC", "SHA256")
        conf = self.path("server", "stunnel.conf")
        certs = self.path("certs")
        self.write(conf, """\
foreground = yes
pid =
[relay]
accept = 127.0.0.1:4443
connect = 127.0.0.1:1443
cert = {c}/server.crt
key = {c}/server.key
""".format(c=certs))
        self.daemon("stunnel-server", ["stunnel4", conf], side="server")
        self.wait_for("the VPN servers", self._servers_listening, timeout=15)

    def set_vpn_account(self, user, password):
        """The one account the VPN servers accept from now on."""
        self.write(self.path("server", "account"), "%s\n%s\n" % (user, password), mode=0o600)

    def _servers_listening(self):
        out = self.server(["ss", "-Hltnu"]).stdout
        return all(s in out for s in (LOCATION_ADDR + ":1194", LOCATION_ADDR + ":443",
                                      "127.0.0.1:1443", "127.0.0.1:4443"))


def main(argv):
    if len(argv) > 1 and argv[1] == "shell":
        with Sandbox() as sb:
            print("sandbox in", sb.dir, "- client side shell; exit to tear down")
            subprocess.call(sb.client_argv(["bash", "-i"]))
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
