#!/bin/sh
# GET /auth against nginx serving the same bytes as a static file, with wrk
# side by side in one run. As root, after building:
#
#   cmake -S . -B build -G Ninja && cmake --build build
#   bench/auth_static.sh [--duration 5] [--rounds 4]
#
# Needs wrk and nginx (scripts/install-deps.sh installs both; installing
# nginx starts nothing here, and the run starts its own inside the
# namespaces). Loopback of private namespaces only; the host is not touched.
set -eu
exec /usr/bin/python3 "$(dirname "$0")/auth_static.py" "$@"
