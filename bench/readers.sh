#!/bin/sh
# Readers against a slow save: GET /auth latency while another client changes
# the selection in a loop, with fsync slowed down by a preloaded library the
# run builds. Run as root by hand after building:
#
#   cmake -S . -B build -G Ninja && cmake --build build
#   bench/readers.sh [--duration 8] [--interval-ms 10] [--fsync-ms 200] [--locations 2000]
#
# Everything runs inside private namespaces on loopback; bench/README.md
# tells what is measured.
set -eu
exec /usr/bin/python3 "$(dirname "$0")/readers.py" "$@"
