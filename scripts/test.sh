#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test twice: on the
# normal build and on a build with AddressSanitizer and UBSan. A Clang build
# of the whole tree checks the lock annotations; building it is the check.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"

"$root/scripts/build.sh" "$root/build"
(cd "$root/build" && ctest --output-on-failure)

"$root/scripts/build.sh" "$root/build-asan" -DQUELLOR_SANITIZE=ON -DQUELLOR_BENCH=OFF
(cd "$root/build-asan" && ctest --output-on-failure -LE realnet)

CXX=clang++ "$root/scripts/build.sh" "$root/build-clang" -DQUELLOR_BENCH=OFF
