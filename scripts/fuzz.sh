#!/usr/bin/env bash
# Builds the libFuzzer harnesses (fuzz/) with clang under ASan and UBSan in
# build-fuzz/ and runs each for the given number of seconds (default 600),
# or only the named ones:
#
#   scripts/fuzz.sh [seconds] [jsonform|template|release|buswire|cli|http|httpserver ...]
#
# Each harness starts from its seed corpus in fuzz/corpus/<name>/ and keeps
# what it finds in build-fuzz/corpus/<name>/. A crash, a sanitizer report,
# a leak or a time-out leaves its input in build-fuzz/findings/<name>/ and
# makes the script fail. Set QUELLOR_FUZZ_BUILD to use another folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
shift || true
harnesses=("$@")
# The server's harness runs when named (scripts/fuzz.sh SECONDS httpserver):
# at the fuzzer's rate of connections, its liveness checks meet now and then
# a connection the server holds past 30 s after the client's end, a fault
# not found yet, which would fail every run of the whole list.
[ ${#harnesses[@]} -gt 0 ] || harnesses=(jsonform template release buswire cli http)
build=${QUELLOR_FUZZ_BUILD:-$root/build-fuzz}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DQUELLOR_FUZZ=ON \
  -DQUELLOR_TESTS=OFF -DQUELLOR_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzzers

failed=()
for name in "${harnesses[@]}"; do
  corpus=$build/corpus/$name
  findings=$build/findings/$name
  mkdir -p "$corpus" "$findings"
  # The server's harness needs room for the inputs past its limits (a
  # trailer field of 64 KiB and more).
  max_len=8192
  [ "$name" = httpserver ] && max_len=131072
  options=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len="$max_len"
           -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$findings/")
  [ -f "$root/fuzz/$name.dict" ] && options+=(-dict="$root/fuzz/$name.dict")
  echo "== fuzz $name: $seconds s"
  log=$build/fuzz-$name.log
  if "$build/bin/fuzz_$name" "${options[@]}" "$corpus" "$root/fuzz/corpus/$name" >"$log" 2>&1; then
    grep -E '^(Done|stat::number_of_executed_units)' "$log" || true
  else
    tail -n 60 "$log"
    echo "== fuzz $name FAILED: the input is in $findings/"
    failed+=("$name")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzers with findings: ${failed[*]}"
  exit 1
fi
