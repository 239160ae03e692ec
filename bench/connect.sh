#!/bin/sh
# Time to connected: quellor connect/disconnect against nmcli up/down of the
# same profile, in the real-network sandbox of tests/realnet. Run as root by
# hand after building:
#
#   cmake -S . -B build -G Ninja && cmake --build build
#   bench/connect.sh [--rounds 7] [--protocols openvpn160,openvpn256]
#
# Needs the packages of the real-network tests (scripts/packages.txt).
# Everything runs inside namespaces the sandbox makes and is removed at the
# end; bench/README.md tells what is measured.
set -eu
exec /usr/bin/python3 "$(dirname "$0")/connect.py" "$@"
