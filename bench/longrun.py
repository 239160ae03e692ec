"""The long run of staying connected: cycles of connect, a staged fault and
the recovery, each followed by a check that nothing leaked (run through
longrun.sh).

Builds the sandbox of tests/realnet (real NetworkManager, OpenVPN servers,
the relay's TLS server), starts the real build/bin/quellorservice on its
client side and logs in. Cycle i connects over the protocol i mod 3 of
openvpn160, openvpn256 and scintra, then stages the fault (i div 3) mod 5:

    openvpn       the client's openvpn is killed (SIGKILL)
    server        the VPN server is away for --outage seconds
    link          the client's link goes down, then up once the status
                  tells the drop
    service       quellorservice is killed and started again, a
                  connection still wanted
    selection     `quellor server set` another location while connected

and waits at most --bound seconds from the cause's end (the kill, the
server or link back, the service listening again) until a ping crosses
the tunnel again: its recovery time. The selection row has no outage: a
ping every 20 ms through the tunnel must not lose one while the selection
changes. After the recovery the status must say connected again with the
connection still wanted.

Leaks are looked for while connected (at most one openvpn, one relay only
for scintra, one tunnel device, at most one host route to the VPN server,
the kill switch's table and rules file while it is on; a second tunnel
that is gone within 5 s is only an overlap, listed apart) and after
the disconnect that ends every cycle (the routing table as before, no
tunnel device, no connection process, no relay pid or start file in
/run/quellor, no half-written profile or saved file, and the table inet
quellor and its rules file present only while the status says blocking).
The kill switch is off, on, or on for every other round of 15 cycles.

Prints one line per cycle and, at the end or on Ctrl-C/SIGTERM, the count,
the failures, the worst and median recovery per fault, and every leak.
Everything runs inside namespaces the sandbox makes; they are torn down at
the end, also after an error or a signal. Standard library of
/usr/bin/python3 only.
"""

import argparse
import glob
import json
import os
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "realnet"))
import product as P  # noqa: E402
import sandbox as S  # noqa: E402
from realnet import leftovers, routes, tun_devices  # noqa: E402

# Protocol: (location, the VPN server process that carries it, the
# address that answers only through its tunnel, another location for the
# selection row).
PROTOCOLS = {
    "openvpn160": ("Amsterdam", "udp", S.UDP_TUNNEL_SERVER, "Frankfurt"),
    "openvpn256": ("Frankfurt", "tcp", S.TCP_TUNNEL_SERVER, "Amsterdam"),
    "scintra": ("Montreal", "tcp", S.RELAY_TUNNEL_SERVER, "Amsterdam"),
}
PROTOCOL_ORDER = ["openvpn160", "openvpn256", "scintra"]
FAULTS = ["openvpn", "server", "link", "service", "selection"]
FAULT_NAMES = {
    "openvpn": "client openvpn killed",
    "server": "VPN server away",
    "link": "link down and up",
    "service": "service killed and started",
    "selection": "server set while connected",
}

CONNECTION_PROCESSES = {"openvpn", "nm-openvpn-serv", "quellor_scintra"}
RULES_FILE = "/etc/quellor/killswitch.nft"
PROFILE_DIR = "/etc/NetworkManager/system-connections/"
# Within this long after a disconnect NetworkManager has removed the
# tunnel's routes and device and the client's openvpn has exited.
SETTLE = 15.0
# Within this long a tunnel that was replaced is gone.
OVERLAP = 5.0


class Failed(Exception):
    """A cycle's recovery failed; the message tells why."""


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--cycles", type=int, default=1000, help="cycles to run (default %(default)s)")
    p.add_argument("--outage", type=float, default=10.0,
                   help="seconds the VPN server stays away (default %(default)s)")
    p.add_argument("--bound", type=float, default=60.0,
                   help="seconds a recovery may take before it counts as failed (default %(default)s)")
    p.add_argument("--killswitch", choices=("off", "on", "alternate"), default="alternate",
                   help="the kill switch during the run; alternate: on for every other round of "
                        "%d cycles (default %%(default)s)" % (len(FAULTS) * len(PROTOCOLS)))
    args = p.parse_args()
    if not 1 <= args.cycles <= 100000:
        p.error("--cycles must be 1..100000")
    if not 0 < args.outage <= 600:
        p.error("--outage must be more than 0 and at most 600")
    if not 1 <= args.bound <= 600:
        p.error("--bound must be 1..600")
    return args


def _interrupted(signum, frame):
    raise KeyboardInterrupt


class LongRun:
    def __init__(self, sb, args):
        self.sb = sb
        self.args = args
        self.times = {fault: [] for fault in FAULTS}  # fault -> [(seconds, protocol, cycle)]
        self.failures = []                            # (cycle, fault, protocol, why)
        self.leaks = []                               # (cycle, what)
        self.overlaps = []                            # (cycle, surplus, seconds until gone)
        self.stale = 0          # cycles that ended with a stale relay pid file
        self.stale_seen = False
        self.done = 0

    # ---- probes --------------------------------------------------------

    def status(self):
        res = self.sb.quellor("status", "--json", timeout=30)
        if res.returncode != 0:
            return {"state": "no answer (exit %d)" % res.returncode, "target": {}}
        try:
            return json.loads(res.stdout)
        except ValueError:
            return {"state": "unreadable status", "target": {}}

    def pings(self, address, wait="0.2"):
        return self.sb.client(["ping", "-c", "1", "-W", wait, address], check=False,
                              timeout=10).returncode == 0

    def names(self):
        return [name for _, name in self.sb.processes(side="client")]

    def wait_state(self, wanted, timeout):
        deadline = time.monotonic() + timeout
        state = None
        while time.monotonic() < deadline:
            state = self.status()["state"]
            if state in wanted:
                return state
            time.sleep(0.1)
        raise Failed("the status never said %s within %g s (last: %s)" % (" or ".join(sorted(wanted)),
                                                                        timeout, state))

    def table(self):
        out = self.sb.client(["nft", "list", "tables"], timeout=30).stdout
        return "table inet quellor" in out.splitlines()

    def rules_file(self):
        return os.path.lexists(self.sb.client_file(RULES_FILE))

    def half_written(self):
        """Temporary files of atomic saves left beside the profile and the
        service's own files (a dot, the name, a dot and six characters)."""
        found = []
        for folder in (PROFILE_DIR, "/etc/quellor/"):
            host = self.sb.client_file(folder)
            found += [folder + os.path.basename(f) for f in glob.glob(os.path.join(host, ".*.??????"))]
        found += [RULES_FILE + ".new"] if os.path.lexists(self.sb.client_file(RULES_FILE + ".new")) else []
        return found

    def run_folder(self):
        """What of the relay's run state is left in /run/quellor with no
        relay running: its start file, or a pid file that names a live
        process. A pid file of a relay that is gone is only stale (a relay
        ended with SIGKILL cannot remove it; the next start does): counted
        apart, in self.stale."""
        folder = os.path.join("/proc", str(self.sb.client_pid), "root", "run", "quellor")
        left = []
        if os.path.lexists(os.path.join(folder, "quellor_scintra.start")):
            left.append("quellor_scintra.start")
        try:
            with open(os.path.join(folder, "quellor_scintra.pid")) as f:
                pid = f.read().strip()
        except OSError:
            return left
        if pid.isdigit() and os.path.exists("/proc/" + pid):
            left.append("quellor_scintra.pid naming the live process %s" % pid)
        else:
            self.stale_seen = True
        return left

    # ---- leak checks ----------------------------------------------------

    def surplus(self, protocol):
        """Connection processes and devices beyond one tunnel's."""
        left = []
        names = self.names()
        if names.count("openvpn") > 1:
            left.append("%d openvpn processes" % names.count("openvpn"))
        relays = names.count("quellor_scintra")
        if relays > (1 if protocol == "scintra" else 0):
            left.append("%d relay processes over %s" % (relays, protocol))
        tuns = tun_devices(self.sb)
        if len(tuns) > 1:
            left.append("tunnel devices %s" % tuns)
        return left

    def connected_leaks(self, number, protocol, killswitch):
        """Leaks while connected. A tunnel that replaces one still going
        down overlaps it for a moment: a surplus that is gone within
        OVERLAP is recorded as an overlap, not as a leak."""
        left = []
        start = time.monotonic()
        first = surplus = self.surplus(protocol)
        while surplus and time.monotonic() - start < OVERLAP:
            time.sleep(0.1)
            surplus = self.surplus(protocol)
        if first and not surplus:
            self.overlaps.append((number, first, time.monotonic() - start))
        left += surplus
        # One host route keeps the tunnel's own packets on the link:
        # NetworkManager's for openvpn, the service's for the relay.
        host = [r for r in routes(self.sb) if r.startswith(S.LOCATION_ADDR + " ")]
        if len(host) > 1:
            left.append("host routes to the VPN server %s" % host)
        if killswitch and not self.table():
            left.append("kill switch on but no table inet quellor")
        if killswitch != self.rules_file():
            left.append("rules file %s with the kill switch %s"
                        % ("present" if not killswitch else "missing", "on" if killswitch else "off"))
        return left

    def disconnected_leaks(self, killswitch):
        deadline = time.monotonic() + SETTLE
        self.stale_seen = False
        while True:
            left = leftovers(self.sb, {"quellorservice"})
            run = self.run_folder()
            if run:
                left.append("/run/quellor holds %s" % run)
            if not left or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.stale += self.stale_seen
        temp = self.half_written()
        if temp:
            left.append("temporary files %s" % temp)
        blocking = bool(self.status().get("blocking"))
        table, rules = self.table(), self.rules_file()
        if not killswitch and blocking:
            left.append("blocking with the kill switch off")
        if table != blocking or rules != blocking:
            left.append("table inet quellor %s, rules file %s, status blocking %s"
                        % ("present" if table else "absent", "present" if rules else "absent", blocking))
        return left

    # ---- faults ----------------------------------------------------------
    # Each stages its fault, adds what the status said meanwhile to `seen`,
    # and returns when the cause ended (time.monotonic()).

    def kill_openvpn(self, protocol, seen):
        pids = [pid for pid, name in self.sb.processes(side="client") if name == "openvpn"]
        if not pids:
            raise Failed("no openvpn to kill")
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
        ended = time.monotonic()
        # The status tells the drop at once; by the next look the attempt
        # may already have brought the tunnel back.
        seen.append(self.wait_state({"reconnecting", "connecting", "waiting for network", "connected"}, 10))
        return ended

    def server_away(self, protocol, seen):
        server = PROTOCOLS[protocol][1]
        self.sb.kill_vpn_server(server)
        # Something is sent through the tunnel and nothing comes back.
        pinger = subprocess.Popen(self.sb.client_argv(["ping", "-i", "0.5", "-W", "1",
                                                       PROTOCOLS[protocol][2]]),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            end = time.monotonic() + self.args.outage
            while time.monotonic() < end:
                state = self.status()["state"]
                if not seen or seen[-1] != state:
                    seen.append(state)
                time.sleep(min(0.5, max(0.0, end - time.monotonic())))
        finally:
            pinger.send_signal(signal.SIGINT)
            try:
                pinger.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pinger.kill()
                pinger.wait()
            self.sb.start_vpn_server(server)
        return time.monotonic()

    def link_bounce(self, protocol, seen):
        self.sb.client(["ip", "link", "set", "veth0", "down"])
        try:
            seen.append(self.wait_state({"reconnecting", "waiting for network"}, 10))
        finally:
            self.sb.client(["ip", "link", "set", "veth0", "up"])
        return time.monotonic()

    def service_restart(self, protocol, seen):
        self.sb.service.kill()
        self.sb.service.wait()
        self.sb.stop_daemon(self.sb.service)
        self.sb.service = None
        # Counted from the new service's start: its own start-up is part of
        # the recovery.
        ended = time.monotonic()
        self.sb.start_service()
        return ended

    def selection(self, protocol):
        """Changes the selection while a ping every 20 ms crosses the tunnel."""
        server, _, address, other = PROTOCOLS[protocol]
        pinger = subprocess.Popen(self.sb.client_argv(["ping", "-i", "0.02", "-c", "250", "-W", "1", address]),
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            time.sleep(1)
            res = self.sb.quellor("server", "set", other)
            out, _ = pinger.communicate(timeout=60)
        finally:
            if pinger.poll() is None:
                pinger.kill()
                pinger.wait()
        if res.returncode != 0:
            raise Failed("server set %s: exit %d: %s" % (other, res.returncode, res.stdout.strip()))
        if pinger.returncode != 0 or " 0% packet loss" not in out:
            loss = [line for line in out.splitlines() if "packet loss" in line]
            raise Failed("pings lost while the selection changed: %s" % (loss or out[-200:]))
        state = self.status()
        if state.get("state") != "connected" or state.get("server") != server:
            raise Failed("after server set: %s on %s" % (state.get("state"), state.get("server")))

    # ---- a cycle ---------------------------------------------------------

    def recover(self, address, start):
        """Pings until the tunnel answers; the seconds from `start`, and the
        states the status said meanwhile."""
        seen = []
        while not self.pings(address):
            state = self.status()["state"]
            if not seen or seen[-1] != state:
                seen.append(state)
            if time.monotonic() - start > self.args.bound:
                raise Failed("no traffic through the tunnel %g s after the cause ended; status said %s"
                             % (self.args.bound, seen))
        return time.monotonic() - start, seen

    def cycle(self, number, killswitch):
        fault = FAULTS[(number // len(PROTOCOL_ORDER)) % len(FAULTS)]
        protocol = PROTOCOL_ORDER[number % len(PROTOCOL_ORDER)]
        server, _, address, _ = PROTOCOLS[protocol]
        log_from = len(self.sb.log("quellorservice"))
        took, seen = None, []
        try:
            res = self.sb.quellor("connect", server, protocol)
            if res.returncode != 0:
                raise Failed("connect: exit %d: %s" % (res.returncode, (res.stdout + res.stderr).strip()))
            if not self.pings(address, wait="2"):
                raise Failed("connected but no answer through the tunnel")
            if fault == "selection":
                self.selection(protocol)
                took = 0.0
            else:
                stage = {"openvpn": self.kill_openvpn, "server": self.server_away,
                         "link": self.link_bounce, "service": self.service_restart}[fault]
                took, during = self.recover(address, stage(protocol, seen))
                seen += [s for s in during if not seen or s != seen[-1]]
                self.wait_state({"connected"}, 5)
                state = self.status()
                if state.get("target", {}).get("state") != "connected":
                    raise Failed("the target is no longer connected: %s" % state.get("target"))
            self.times[fault].append((took, protocol, number))
            line = "%.3f s" % took
        except (Failed, RuntimeError, subprocess.TimeoutExpired) as e:
            self.failures.append((number, fault, protocol, str(e)))
            line = "FAILED: %s" % e
            tail = self.sb.log("quellorservice")[log_from:].splitlines()[-20:]
            line += "".join("\n      | " + l for l in tail)
        for what in self.connected_leaks(number, protocol, killswitch) if took is not None else []:
            self.leaks.append((number, "connected: " + what))
            line += "\n      leak while connected: " + what
        if self.overlaps and self.overlaps[-1][0] == number:
            line += "\n      overlap: %s, one tunnel again within %.1f s" % (", ".join(self.overlaps[-1][1]),
                                                                           self.overlaps[-1][2])
        self.sb.quellor("disconnect")
        for what in self.disconnected_leaks(killswitch):
            self.leaks.append((number, "disconnected: " + what))
            line += "\n      leak after disconnect: " + what
        print("%4d  %-27s %-10s ks %-3s %s%s" % (number + 1, FAULT_NAMES[fault], protocol,
                                                  "on" if killswitch else "off", line,
                                                  "  (status: %s)" % ", ".join(seen) if seen else ""),
              flush=True)
        self.done += 1

    def killswitch_for(self, number):
        if self.args.killswitch != "alternate":
            return self.args.killswitch == "on"
        return (number // (len(FAULTS) * len(PROTOCOL_ORDER))) % 2 == 1

    def run(self):
        current = False
        for number in range(self.args.cycles):
            wanted = self.killswitch_for(number)
            if wanted != current:
                res = self.sb.quellor("killswitch", "on" if wanted else "off")
                if res.returncode != 0:
                    raise RuntimeError("killswitch %s failed:\n%s" % (wanted, res.stdout + res.stderr))
                current = wanted
            self.cycle(number, current)

    def summary(self, interrupted):
        print()
        print("%d cycles%s, %d failed recoveries, %d leaks" % (
            self.done, " (stopped early)" if interrupted else "", len(self.failures), len(self.leaks)))
        print("recovery from the cause's end to traffic through the tunnel (seconds):")
        for fault in FAULTS:
            runs = self.times[fault]
            if not runs:
                continue
            worst = max(runs)
            print("  %-27s n %4d  median %7.3f  worst %7.3f (cycle %d, %s)"
                  % (FAULT_NAMES[fault], len(runs), statistics.median(t for t, _, _ in runs),
                     worst[0], worst[2] + 1, worst[1]))
        for number, surplus, took in self.overlaps:
            print("overlap: cycle %d: %s, one tunnel again within %.1f s" % (number + 1, ", ".join(surplus), took))
        if self.stale:
            print("a stale relay pid file (its relay gone) stayed in /run/quellor after %d of the "
                  "disconnects" % self.stale)
        for number, fault, protocol, why in self.failures:
            print("failed: cycle %d, %s over %s: %s" % (number + 1, FAULT_NAMES[fault], protocol, why))
        for number, what in self.leaks:
            print("leak: cycle %d: %s" % (number + 1, what))
        sys.stdout.flush()


def main():
    args = parse_args()
    missing = P.missing_binaries()
    if missing:
        sys.exit("build first: %s missing in %s/bin" % (missing, P.BUILD_DIR))
    signal.signal(signal.SIGTERM, _interrupted)
    signal.signal(signal.SIGINT, _interrupted)
    interrupted = False
    with P.ProductSandbox(keep_logs_on_failure=False) as sb:
        sb.start_service()
        res = sb.quellor("login", S.VPN_USER, S.VPN_PASSWORD)
        if "Login result: Authorized" not in res.stdout:
            raise RuntimeError("login failed:\n" + res.stdout + res.stderr)
        print("%d cycles: connect, fault, recovery (bound %g s), leak checks; VPN server away %g s; "
              "kill switch %s" % (args.cycles, args.bound, args.outage, args.killswitch), flush=True)
        run = LongRun(sb, args)
        try:
            run.run()
        except KeyboardInterrupt:
            interrupted = True
        finally:
            # A second signal while the summary prints or the sandbox goes
            # down must not cut either short.
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            run.summary(interrupted)
    sys.exit(130 if interrupted else (1 if run.failures or run.leaks else 0))


if __name__ == "__main__":
    main()
