#!/bin/sh
# What `quellor exclude true` adds over a plain `true`, against what
# `quellor status` takes (each a request or two to the service), side by
# side in one run. As root, after building:
#
#   bench/exclude.sh [--runs 200] [--warmup 20]
#
# Needs hyperfine (scripts/install-deps.sh installs it). Runs inside
# private namespaces on loopback; the service makes its cgroup for the
# excluded process and removes it again after each run.
set -eu
exec /usr/bin/python3 "$(dirname "$0")/exclude.py" "$@"
