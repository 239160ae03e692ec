#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and demonstrates with.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
grep -v '^#' "$here/packages.txt" | xargs apt-get install -y -qq --no-install-recommends >/dev/null
