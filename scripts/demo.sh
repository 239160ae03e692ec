#!/usr/bin/env bash
# Installs what is needed, builds, and runs the service in the foreground on
# its default address (127.0.0.1:3747).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build"
mkdir -p /etc/quellor
exec "$root/build/bin/quellorservice"
