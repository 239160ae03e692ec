#!/bin/sh
# A Tab after `quellor connect ` with the names route against the whole
# records, side by side in one run. As root, after building (with the
# benchmarks, the default):
#
#   cmake -S . -B build -G Ninja && cmake --build build
#   bench/tab_names.sh [--locations 2000] [--runs 200] [--warmup 20]
#
# Needs hyperfine (scripts/install-deps.sh installs it). Runs inside
# private namespaces on loopback; the host is not touched.
set -eu
exec /usr/bin/python3 "$(dirname "$0")/tab_names.py" "$@"
