#!/bin/sh
# The service's memory and threads after many mixed requests to every route
# of the local API, with 2,000 locations loaded. Run as root by hand after
# building:
#
#   cmake -S . -B build -G Ninja && cmake --build build
#   bench/footprint.sh [--first 1000] [--total 10000] [--clients 4] [--idle 15]
#
# Everything runs inside private namespaces on loopback; bench/README.md
# tells what is measured.
set -eu
exec /usr/bin/python3 "$(dirname "$0")/footprint.py" "$@"
