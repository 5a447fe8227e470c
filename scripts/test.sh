#!/usr/bin/env bash
# Builds zel and runs the whole test suite under AddressSanitizer +
# UndefinedBehaviorSanitizer, then under ThreadSanitizer. The plain debug
# build runs the same tests without the sanitizers' checks, so it is left
# out of the default run (it cost a third of CI's time); it stays a preset
# for debugging.
#   bash scripts/test.sh            both
#   bash scripts/test.sh debug      some of: debug asan tsan
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
echo "=== style: clang-format"
bash scripts/format.sh --check

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(asan tsan)
jobs=$(nproc)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

status=0
for preset in "${presets[@]}"; do
  echo "=== ${preset}: build"
  start=$(date +%s)
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== ${preset}: test"
  if ! ctest --preset "$preset" -j "$jobs"; then status=1; fi
  echo "=== ${preset}: $(( $(date +%s) - start )) s"
done
exit $status
