#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and demonstrates with.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export DEBIAN_FRONTEND=noninteractive
# These packages are tools for the build, the tests and the benches: none of
# their services may start on this machine (NetworkManager would take over
# its links, nginx port 80). A policy of our own says so while they are
# installed, unless the machine has one already.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# Left by quellor scripts/install-deps.sh while it runs.\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  trap 'rm -f "$policy"' EXIT
fi
apt-get update -qq
grep -v '^#' "$here/packages.txt" | xargs apt-get install -y -qq --no-install-recommends >/dev/null
