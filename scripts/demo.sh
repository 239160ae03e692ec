#!/usr/bin/env bash
# The full demonstration: installs what is needed, builds, and starts the
# service inside a private network sandbox with real NetworkManager, real VPN
# servers and a demo account. On a terminal it leaves you in a shell on the
# sandbox's client side; without one it runs a scripted session. Leaving the
# shell removes the sandbox; nothing of the host is changed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build"
exec /usr/bin/python3 "$root/scripts/sandbox_demo.py"
