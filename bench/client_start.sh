#!/bin/sh
# The client's start-up and `quellor server list` against their references
# (an empty C++ program, curl), side by side in one run. As root, after
# building (with the benchmarks, the default):
#
#   cmake -S . -B build -G Ninja && cmake --build build
#   bench/client_start.sh [--locations 2000] [--runs 200] [--warmup 20]
#
# Needs hyperfine and curl (scripts/install-deps.sh installs both). Runs
# inside private namespaces on loopback; the host is not touched.
set -eu
exec /usr/bin/python3 "$(dirname "$0")/client_start.py" "$@"
