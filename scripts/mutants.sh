#!/usr/bin/env bash
# Plants faults in the product, one at a time, and tells which ones the
# tests catch. Each tests/mutants/*.patch is one small, realistic fault (its
# first line, "# ...", says which). For each, a copy of the source gets the
# patch, is built, and runs the fast suite (every test without the realnet
# label); the fault is caught when a test fails. The unpatched copy must
# pass first. Prints a caught/survived table; exits 1 if a fault survived.
# Not part of CI: it builds and runs the suite once per fault.
#
#   scripts/mutants.sh [PATCH...]      default: every patch
#
# Works in build-mutants/ (QUELLOR_MUTANTS_DIR to change): src/ is the
# copy, build/ its build, logs/ the suite's output per fault.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${QUELLOR_MUTANTS_DIR:-$root/build-mutants}
src=$work/src
build=$work/build
logs=$work/logs

if [ $# -gt 0 ]; then
  patches=("$@")
else
  patches=("$root"/tests/mutants/*.patch)
fi
for p in "${patches[@]}"; do
  [ -f "$p" ] || { echo "mutants: no such patch: $p" >&2; exit 2; }
done

# The copy follows the working tree: a file is copied (and so rebuilt) only
# when its content differs, which also undoes a patch left behind by an
# interrupted run; files gone from the tree go from the copy.
mkdir -p "$src" "$logs"
list_files() { (cd "$1" && find . \( -path ./.git -o -path './build*' -o -name __pycache__ \) -prune -o -type f -print); }
list_files "$root" | while IFS= read -r f; do
  if ! cmp -s "$root/$f" "$src/$f"; then
    mkdir -p "$(dirname "$src/$f")"
    cp "$root/$f" "$src/$f"
  fi
done
list_files "$src" | while IFS= read -r f; do
  [ -e "$root/$f" ] || rm -f "$src/$f"
done

cmake -S "$src" -B "$build" -G Ninja -DQUELLOR_BENCH=OFF >/dev/null

# Builds the copy and runs the fast suite; the output goes to $1, further
# arguments go to ctest.
run_suite() {
  local log=$1
  shift
  if ! cmake --build "$build" >"$log" 2>&1; then
    return 2
  fi
  (cd "$build" && ctest --output-on-failure -LE realnet -j2 "$@") >>"$log" 2>&1
}

echo "mutants: the unpatched suite"
if ! run_suite "$logs/unpatched.log"; then
  echo "mutants: the unpatched suite fails; see $logs/unpatched.log" >&2
  exit 1
fi

results=()
survived=0
for p in "${patches[@]}"; do
  name=$(basename "$p" .patch)
  what=$(sed -n '1s/^# //p' "$p")
  log=$logs/$name.log
  echo "mutants: $name"
  if ! patch -d "$src" -p1 --fuzz=0 --quiet --dry-run <"$p" >/dev/null 2>&1; then
    results+=("$name|does not apply|$what")
    continue
  fi
  patch -d "$src" -p1 --fuzz=0 --quiet <"$p"
  status=0
  # The check that every patch applies fails while one is applied: it
  # would count every fault as caught.
  run_suite "$log" -E '^mutant_patches_apply$' || status=$?
  patch -d "$src" -p1 --fuzz=0 --quiet -R <"$p"
  case $status in
    0)
      results+=("$name|SURVIVED|$what")
      survived=$((survived + 1))
      ;;
    2) results+=("$name|no build|$what") ;;
    *)
      failed=$(sed -n 's/^[[:space:]]*[0-9]* - \([^ ]*\) .*/\1/p' "$log")
      count=$(printf '%s\n' "$failed" | grep -c .)
      first=$(printf '%s\n' "$failed" | head -n 3 | paste -sd, -)
      [ "$count" -gt 3 ] && first="$first and $((count - 3)) more"
      results+=("$name|caught by $first|$what")
      ;;
  esac
done

echo
printf '%-30s %s\n' "fault" "result"
for r in "${results[@]}"; do
  IFS='|' read -r name result what <<<"$r"
  printf '%-30s %s\n    %s\n' "$name" "$result" "$what"
done
echo
echo "$(( ${#results[@]} - survived )) of ${#results[@]} caught; logs in $logs"
[ "$survived" -eq 0 ]
