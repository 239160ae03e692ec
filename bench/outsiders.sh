#!/bin/sh
# Outsiders (uids neither root nor in the group quellor) holding the
# service's whole connection table while they send bodies and trailers; a
# member asks GET /auth meanwhile. Prints the service's peak RSS (target
# <= 32 MiB) and the member's p99 (target <= 5 ms), each with its ratio to
# the target; with --baseline, the same for that build first. As root:
#
#   bench/outsiders.sh [--baseline ../previous/build/bin/quellorservice] [--duration 10]
#
# Loopback of private namespaces only; the host is not touched.
set -eu
exec /usr/bin/python3 "$(dirname "$0")/outsiders.py" "$@"
