#!/bin/sh
# Every planted fault must still apply to the tree as it is now: a patch
# whose context has moved on would make scripts/mutants.sh skip that fault
# and the suite's blind spot would go unnoticed.
set -u
root=${1:?usage: check_apply.sh SOURCE_ROOT}
failed=0
for p in "$root"/tests/mutants/*.patch; do
  if ! patch -d "$root" -p1 --fuzz=0 --dry-run --quiet <"$p" >/dev/null 2>&1; then
    echo "does not apply: ${p#"$root"/}"
    failed=1
  fi
done
exit $failed
