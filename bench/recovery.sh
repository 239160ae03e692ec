#!/bin/sh
# Staying connected: recovery after the client's OpenVPN is killed against a
# plain nmcli up of the same profile, the time until status tells the drop,
# and the wake-ups of an idle connected service, in the real-network sandbox
# of tests/realnet. Run as root by hand after building:
#
#   cmake -S . -B build -G Ninja && cmake --build build
#   bench/recovery.sh [--rounds 5] [--protocols openvpn160,openvpn256] [--idle 60]
#
# Everything runs inside namespaces the sandbox makes and is removed at the
# end; bench/README.md tells what is measured.
set -eu
exec /usr/bin/python3 "$(dirname "$0")/recovery.py" "$@"
