#!/bin/sh
# GET /auth on a new connection per request: this build's service against
# another build of it, side by side in one run. As root, after building both:
#
#   git archive BASE | tar -x -C /tmp/quellor-base
#   cmake -S /tmp/quellor-base -B /tmp/quellor-base/build -G Ninja -DQUELLOR_TESTS=OFF -DQUELLOR_BENCH=OFF
#   ninja -C /tmp/quellor-base/build quellorservice
#   bench/connection_cost.sh --baseline /tmp/quellor-base/build/bin/quellorservice [--duration 5] [--rounds 4]
#
# Needs wrk (scripts/install-deps.sh installs it). Loopback of private
# namespaces only; the host is not touched.
set -eu
exec /usr/bin/python3 "$(dirname "$0")/connection_cost.py" "$@"
