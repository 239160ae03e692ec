#!/usr/bin/python3
"""Fetch as built for production: the account API's own host name, found
through /etc/hosts, and the system's CA bundle, no CA file given.

Runs inside a private mount and network namespace with an overlay over
/etc, so the host's files and network stay untouched. The test account API
listens on 127.0.0.1:443 with a certificate from a throwaway CA.

Usage: system_trust_test.py PROBE   (exit 0 pass, 1 fail, 77 skipped)
"""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "support", "accountapi"))
import namespaces  # noqa: E402
import server as accountapi  # noqa: E402

BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def probe(path, env=None):
    out = subprocess.run([path], capture_output=True, text=True, env=env, timeout=60).stdout
    result = {}
    for line in out.splitlines():
        key, sep, value = line.partition("=")
        if sep and key in ("status", "error", "userid"):
            result[key] = value
    result["out"] = out
    return result


def replace(path, text):
    # Inside the overlay; the file may be a link that leads outside it.
    if os.path.lexists(path):
        os.remove(path)
    with open(path, "w") as f:
        f.write(text)


def inside(probe_path, tmp):
    for d in ("upper", "work"):
        os.makedirs(os.path.join(tmp, d))
    subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                    f"lowerdir=/etc,upperdir={tmp}/upper,workdir={tmp}/work", "/etc"], check=True)
    with open("/etc/hosts") as f:
        hosts = f.read()
    replace("/etc/hosts", hosts + "\n127.0.0.1 api.quellor.example\n")

    certs = os.path.join(tmp, "certs")
    accountapi.make_certs(certs)
    srv = accountapi.Server(os.path.join(certs, "server.pem"), os.path.join(certs, "server.key"),
                            os.path.join(tmp, "state"), "127.0.0.1", 443).start()
    srv.answer(status=200, body='{"UserId":"u-system"}')
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}

    r = probe(probe_path, env)
    check(r.get("status") == "400" and "certificate" in r.get("error", ""),
          "the system's authorities do not vouch for a throwaway CA: " + r.get("error", ""))
    check(srv.requests() == [], "nothing was sent over the refused connection")

    with open(os.path.join(certs, "ca.pem")) as f:
        replace(BUNDLE, f.read())
    r = probe(probe_path, env)
    check(r.get("status") == "200" and r.get("error") == "" and r.get("userid") == "u-system",
          "with the CA in the system bundle the answer is verified and read: " + repr(r))
    reqs = srv.requests()
    check(len(reqs) == 1 and dict(reqs[0]["headers"]).get("username") == "probe"
          and dict(reqs[0]["headers"]).get("Host") == "api.quellor.example",
          "one request to api.quellor.example with the trimmed user name")

    r = probe(probe_path, dict(env, https_proxy="http://127.0.0.1:1"))
    check(r.get("status") == "400" and "127.0.0.1 port 1" in r.get("error", ""),
          "https_proxy from the environment is used: " + r.get("error", ""))
    r = probe(probe_path, dict(env, https_proxy="http://127.0.0.1:1",
                               no_proxy="api.quellor.example"))
    check(r.get("status") == "200", "no_proxy exempts the host")
    srv.stop()
    return 1 if failures else 0


def main(argv):
    namespaces.reenter(("mount", "net", "uts"))
    tmp = tempfile.mkdtemp(prefix="fetch-system-trust.")
    try:
        return inside(os.path.abspath(argv[0]), tmp)
    finally:
        subprocess.run(["umount", "-l", "/etc"], check=False)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
