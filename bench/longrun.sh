#!/bin/sh
# The long run of staying connected: cycles of connect, a staged fault
# (the client's openvpn killed, the VPN server away, the link down and up,
# the service killed and started, the selection changed while connected,
# each over openvpn160, openvpn256 and scintra in turn) and the recovery,
# with a leak check after each, in the real-network sandbox of
# tests/realnet. Run as root by hand after building:
#
#   cmake -S . -B build -G Ninja && cmake --build build
#   bench/longrun.sh [--cycles 1000] [--outage 10] [--bound 60] [--killswitch alternate]
#
# Everything runs inside namespaces the sandbox makes and is removed at the
# end, also on Ctrl-C or SIGTERM; bench/README.md tells what is checked.
set -eu
exec /usr/bin/python3 "$(dirname "$0")/longrun.py" "$@"
