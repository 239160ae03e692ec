#!/bin/sh
# The round trips of 2,000 locations measured by the service, and
# `quellor server list --latency` warm beside plain `server list`. As root,
# after building:
#
#   cmake -S . -B build -G Ninja && cmake --build build
#   bench/latency.sh [--locations 2000] [--runs 50] [--warmup 5]
#
# Needs hyperfine (scripts/install-deps.sh installs it). Runs inside
# private namespaces; the servers are a TUN device of its own there.
set -eu
exec /usr/bin/python3 "$(dirname "$0")/latency.py" "$@"
