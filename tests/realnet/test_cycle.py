"""Connects and disconnects a few hundred times across the three working
protocols and checks that nothing accumulates: no failed cycle, no route,
tun device or process left, no growth in the service's descriptors, and a
bounded resident memory.

QUELLOR_CYCLES (default 300) and QUELLOR_CYCLE_SECONDS (default 480) bound
the run; the figures are printed at the end and written, with every cycle's
record, to realnet-cycle-figures.json in the build folder."""

import json
import os
import subprocess
import sys
import time
import unittest

import product as P
import sandbox as S
from realnet import SandboxCase

HERE = os.path.dirname(os.path.abspath(__file__))

PLAN = [
    ["Amsterdam", "openvpn160", S.UDP_TUNNEL_SERVER],
    ["Frankfurt", "openvpn256", S.TCP_TUNNEL_SERVER],
    ["Montreal", "scintra", S.RELAY_TUNNEL_SERVER],
]


def service_figures(pid):
    fds = len(os.listdir("/proc/%d/fd" % pid))
    with open("/proc/%d/status" % pid) as f:
        rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
    return {"fds": fds, "rss_kib": rss}


def growth(records):
    """Resident memory gained over the cycles given, in KiB."""
    return records[-1]["rss_kib"] - records[0]["rss_kib"] if len(records) > 1 else 0


class CycleTest(SandboxCase):
    sandbox_class = P.ProductSandbox
    keep = {"quellorservice"}

    def test_cycles(self):
        missing = P.missing_binaries()
        self.assertEqual(missing, [], "build first")
        sb = self.sb
        sb.start_service()
        login = sb.quellor("login", S.VPN_USER, S.VPN_PASSWORD)
        self.assertIn("Login result: Authorized", login.stdout)
        pid = sb.service_pid()
        cycles = int(os.environ.get("QUELLOR_CYCLES", "300"))
        seconds = float(os.environ.get("QUELLOR_CYCLE_SECONDS", "480"))

        def run(n, secs):
            proc = sb.client(["/usr/bin/python3", os.path.join(HERE, "cycle_driver.py"),
                              str(n), str(secs), json.dumps(PLAN), str(pid)],
                             timeout=secs + 300)
            return [json.loads(l) for l in proc.stdout.splitlines() if l.startswith("{")]

        start = service_figures(pid)
        warm = run(len(PLAN) * 3, 120)          # first allocations settle
        warmed = service_figures(pid)
        began = time.time()
        records = run(cycles, seconds)
        elapsed = time.time() - began
        self.assertNothingLeft()
        end = service_figures(pid)

        all_records = warm + records
        failures = [r for r in all_records if "error" in r]
        leaks = [r for r in all_records if "left" in r]
        per_protocol = {}
        for r in all_records:
            per_protocol[r["protocol"]] = per_protocol.get(r["protocol"], 0) + 1
        report = {
            "cycles": len(all_records), "per_protocol": per_protocol,
            "seconds": round(elapsed, 1), "failures": len(failures),
            "leaks": len(leaks),
            "connect_disconnect_seconds_avg": round(
                sum(r["seconds"] for r in all_records) / max(1, len(all_records)), 3),
            "settle_seconds_max": max((r["settled"] for r in all_records), default=0),
            "service_start": start, "service_after_warmup": warmed, "service_end": end,
            "rss_growth_first_half_kib": growth(records[:len(records) // 2]),
            "rss_growth_second_half_kib": growth(records[len(records) // 2:]),
            "fds_max": max(r["fds"] for r in all_records),
            "leftovers_at_end": self.leftovers(),
        }
        print("\ncycle figures: " + json.dumps(report), file=sys.stderr)
        with open(os.path.join(P.BUILD_DIR, "realnet-cycle-figures.json"), "w") as f:
            json.dump(dict(report, records=all_records), f, indent=1)
        self.assertEqual(failures, [])
        self.assertEqual(leaks, [])
        self.assertGreaterEqual(len(records), 30, "too few cycles ran in the time given")
        self.assertLessEqual(end["fds"], warmed["fds"], "the service keeps descriptors open")
        # Memory may settle at first; it must not keep growing.
        self.assertLess(growth(records[len(records) // 2:]), 2048,
                        "the service's resident memory keeps growing")


if __name__ == "__main__":
    unittest.main()
