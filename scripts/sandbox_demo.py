#!/usr/bin/python3
"""The full demonstration: a private network with real VPN servers and a demo
account, the built quellorservice running inside it, and either a shell on
the client side (on a terminal) or a scripted session (without one).
Everything is torn down at the end, also on errors and signals.

With --shell it starts nothing: it opens another shell on the client side
of the sandbox a running demonstration made (for `quellor status --watch`
beside a connect), found through the session file it writes."""

import argparse
import os
import signal
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "realnet"))
os.environ.setdefault("QUELLOR_SOURCE_DIR", ROOT)
os.environ.setdefault("QUELLOR_BUILD_DIR", os.path.join(ROOT, "build"))

import demo_shell  # noqa: E402
import product as P  # noqa: E402
import sandbox as S  # noqa: E402

BANNER = """
Quellor demonstration sandbox
  The service runs here with a demo account; VPN servers and the account API
  run on a private network that exists only inside this sandbox.

  Demo account:  user {user}
                 password {password}

  Try (Tab completes commands, server names and protocols):
    quellor login
    quellor server list                       (Amsterdam, Frankfurt, Montreal, Oslo)
    quellor connect Amsterdam openvpn160      (also openvpn256, scintra)
    quellor status                            (or quellor status --json)
    ping -c 3 {udp}                     (the VPN server, only through the
                                              tunnel; {tcp} for openvpn256,
                                              {relay} for scintra)
    quellor disconnect
    quellor report --stdout                   (what a support request needs)

  Another shell in this sandbox (e.g. for quellor status --watch beside a
  connect): bash scripts/demo.sh shell

  Leave with `exit`; the sandbox is then removed.
"""


SCRIPT = [
    ["quellor", "login", S.VPN_USER, S.VPN_PASSWORD],
    ["quellor", "server", "list"],
    ["quellor", "status"],
    ["quellor", "connect", "Amsterdam", "openvpn160"],
    ["quellor", "status"],
    ["ping", "-c", "3", S.UDP_TUNNEL_SERVER],
    ["quellor", "disconnect"],
    ["quellor", "connect", "Montreal", "scintra"],
    ["quellor", "status", "--json"],
    ["ping", "-c", "3", S.RELAY_TUNNEL_SERVER],
    ["quellor", "disconnect"],
]


def _default_signals():
    # The shell and what it runs get the terminal's signals as usual.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def _raise_exit(signum, frame):
    raise SystemExit(128 + signum)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--shell", action="store_true", help="open another shell in the running sandbox")
    if p.parse_args().shell:
        return demo_shell.second_shell()
    missing = P.missing_binaries()
    if missing:
        print("build first: %s missing in %s/bin" % (missing, P.BUILD_DIR), file=sys.stderr)
        return 1
    try:
        S.check_available()
    except S.SandboxUnavailable as e:
        print("The demonstration sandbox cannot run here: %s." % e, file=sys.stderr)
        return 1
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, _raise_exit)
    bindir = os.path.join(P.BUILD_DIR, "bin")
    env = dict(os.environ, PATH=bindir + ":/usr/sbin:/usr/bin:/sbin:/bin")
    status = 0
    with P.ProductSandbox(keep_logs_on_failure=False) as sb:
        sb.start_service()
        banner = BANNER.format(user=S.VPN_USER, password=S.VPN_PASSWORD,
                               udp=S.UDP_TUNNEL_SERVER, tcp=S.TCP_TUNNEL_SERVER,
                               relay=S.RELAY_TUNNEL_SERVER)
        if sys.stdin.isatty() and sys.stdout.isatty():
            rc = sb.path("demo.bashrc")
            demo_shell.shell_rc(rc, banner, bindir)
            second = sb.path("demo-second.bashrc")
            demo_shell.shell_rc(second, demo_shell.SECOND_BANNER, bindir)
            demo_shell.record_session(sb.client_pid, second)
            try:
                # The shell gets the terminal's signals; this process waits
                # it out. The shell must not inherit the ignored SIGINT, or
                # Ctrl-C would stop nothing inside it.
                signal.signal(signal.SIGINT, signal.SIG_IGN)
                status = subprocess.call(sb.client_argv(["bash", "--rcfile", rc, "-i"]), env=env,
                                         preexec_fn=_default_signals)
            finally:
                demo_shell.forget_session()
        else:
            print(banner)
            print("No terminal: running a scripted session.\n")
            for argv in SCRIPT:
                print("(quellor sandbox) # " + " ".join(argv), flush=True)
                res = subprocess.run(sb.client_argv(argv), env=env, stdin=subprocess.DEVNULL)
                if res.returncode != 0:
                    status = res.returncode
            print("\nService log:\n" + sb.log("quellorservice"))
    print("Sandbox removed.")
    return status


if __name__ == "__main__":
    sys.exit(main())
