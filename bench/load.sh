#!/bin/sh
# quellorservice under load. Run as root by hand after building:
#
#   cmake -S . -B build -G Ninja && cmake --build build
#   bench/load.sh [--duration 5] [--connections 1,16,64,256] [--close-wait 75] ...
#
# Everything runs inside private namespaces on loopback; the host's /etc,
# network and processes are not touched. bench/load.sh --help lists the
# options; bench/README.md tells what is measured.
set -eu
exec /usr/bin/python3 "$(dirname "$0")/load.py" "$@"
