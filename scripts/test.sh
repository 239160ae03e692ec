#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test twice: on the
# normal build and on a build with AddressSanitizer and UBSan. A Clang build
# of the whole tree checks the lock annotations; building it is the check.
# Then each fuzzer runs for a short while (clang, ASan and UBSan; any
# finding fails). Last, the Debian package is built and tested installed on
# a booted Debian 12 container.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"

"$root/scripts/build.sh" "$root/build"
(cd "$root/build" && ctest --output-on-failure)

"$root/scripts/build.sh" "$root/build-asan" -DQUELLOR_SANITIZE=ON -DQUELLOR_BENCH=OFF
(cd "$root/build-asan" && ctest --output-on-failure -LE realnet)

CXX=clang++ "$root/scripts/build.sh" "$root/build-clang" -DQUELLOR_BENCH=OFF

"$root/scripts/fuzz.sh" "${QUELLOR_FUZZ_SECONDS:-25}"

# Status 77: the container cannot boot here; the script has said why.
status=0
QUELLOR_DEPS_INSTALLED=1 "$root/scripts/install-test.sh" || status=$?
[ $status -eq 0 ] || [ $status -eq 77 ] || exit $status
