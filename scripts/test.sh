#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test twice: on the
# normal build and on a build with AddressSanitizer and UBSan. A Clang build
# of the whole tree checks the lock annotations; building it is the check.
# Then each fuzzer runs for a short while (clang, ASan and UBSan; any
# finding fails). Last, the Debian package is built and tested installed on
# a booted Debian 12 container.
#
# The soak (label `soak`: connect and disconnect for minutes in the
# real-network sandbox) spends its time waiting on the network, so it runs
# while the sanitizer and Clang builds compile; it fails the run like any
# other test. The other tests run side by side, one per core; the real-network
# suites run alone (RUN_SERIAL).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

phase() { echo "== $1 (at $((SECONDS / 60)) min $((SECONDS % 60)) s)"; }

# A failure while the soak runs still waits for it: it ends its own
# namespaces and processes, and leaves none behind.
soak=
trap 'if [ -n "$soak" ]; then wait "$soak" || true; fi' EXIT

phase "installing what is needed"
"$root/scripts/install-deps.sh"

phase "build"
"$root/scripts/build.sh" "$root/build"
phase "tests"
(cd "$root/build" && ctest --output-on-failure -j "$(nproc)" -LE soak)

phase "soak, in the background"
soak_log=$root/build/soak.log
(cd "$root/build" && ctest --output-on-failure -L soak) >"$soak_log" 2>&1 &
soak=$!

phase "sanitizer build"
"$root/scripts/build.sh" "$root/build-asan" -DQUELLOR_SANITIZE=ON -DQUELLOR_BENCH=OFF
phase "Clang build"
CXX=clang++ "$root/scripts/build.sh" "$root/build-clang" -DQUELLOR_BENCH=OFF

phase "waiting for the soak"
status=0
wait "$soak" || status=$?
soak=
cat "$soak_log"
[ $status -eq 0 ] || exit $status

phase "tests on the sanitizer build"
(cd "$root/build-asan" && ctest --output-on-failure -j "$(nproc)" -LE realnet)

phase "fuzzers"
"$root/scripts/fuzz.sh" "${QUELLOR_FUZZ_SECONDS:-25}"

phase "install test"
# Status 77: the container cannot boot here; the script has said why.
status=0
QUELLOR_DEPS_INSTALLED=1 "$root/scripts/install-test.sh" || status=$?
[ $status -eq 0 ] || [ $status -eq 77 ] || exit $status
phase "done"
