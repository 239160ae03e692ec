#!/usr/bin/env bash
# The full demonstration: installs what is needed, builds, and starts the
# service inside a private network sandbox with real NetworkManager, real VPN
# servers and a demo account. On a terminal it leaves you in a shell on the
# sandbox's client side; without one it runs a scripted session. Leaving the
# shell removes the sandbox; nothing of the host is changed.
#
# `bash scripts/demo.sh shell` opens another shell in the sandbox of the
# demonstration running on another terminal (nothing is installed, built
# or started).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "${1:-}" = shell ]; then
  exec /usr/bin/python3 "$root/scripts/sandbox_demo.py" --shell
fi
echo "==> Installing the Debian packages the demonstration needs"
"$root/scripts/install-deps.sh"
# Only the two programs the demonstration runs; tests and benchmarks are
# built by scripts/test.sh.
echo "==> Building quellorservice and quellor in build/ (the first build takes a few minutes)"
cmake -S "$root" -B "$root/build" -G Ninja >/dev/null
cmake --build "$root/build" --target quellorservice quellor
echo "==> Starting the sandbox"
exec /usr/bin/python3 "$root/scripts/sandbox_demo.py"
