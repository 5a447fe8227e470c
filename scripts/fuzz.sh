#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz) with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a bounded time. Exits 1 when
# a target finds a fault; its input is kept under build/fuzz/findings/.
#
#   bash scripts/fuzz.sh                      every target, 30 s each (CI; ctest
#                                             replays the corpora in every build)
#   bash scripts/fuzz.sh -t 3600              every target, an hour each
#   bash scripts/fuzz.sh -t 600 frame cli_args   some targets
#   ZEL_FUZZ_SECONDS=14400 bash scripts/fuzz.sh  the same through the environment
#
# Inputs that reach new code are kept in build/fuzz/corpus/<target> and
# reused by the next run; the seeds in tests/fuzz/<target>/corpus are read
# only. To replay a finding:
#   build/fuzz/tests/fuzz/<target>_fuzzer build/fuzz/findings/<target>/crash-...
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${ZEL_FUZZ_SECONDS:-30}
if [ "${1:-}" = -t ]; then
  seconds=$2
  shift 2
fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in tests/fuzz/*/; do
    name=$(basename "$dir")
    [ -f "$dir/${name}_fuzzer.cpp" ] && targets+=("$name")
  done
fi

bash scripts/deps.sh
build=build/fuzz
echo "=== fuzz: build (clang)"
start=$(date +%s)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-14 \
  -DZEL_BUILD_FUZZERS=ON -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_BENCH=OFF -DZEL_WERROR=ON -DZEL_PCH=OFF >/dev/null
fuzzers=()
for t in "${targets[@]}"; do fuzzers+=("${t}_fuzzer"); done
cmake --build "$build" -j "$(nproc)" --target "${fuzzers[@]}"
echo "=== fuzz: built in $(( $(date +%s) - start )) s"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One target per core at a time: each fuzzer is a single process.
parallel=${ZEL_FUZZ_JOBS:-$(nproc)}
run_one() {
  local t=$1
  local corpus=$build/corpus/$t findings=$build/findings/$t log=$build/logs/$t.log
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  # -timeout: one input that runs for seconds is a hang; -rss_limit_mb: one
  # that takes gigabytes is a finding too.
  local status=0
  "$build/tests/fuzz/${t}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=4096 -print_final_stats=1 -artifact_prefix="$findings/" \
    "$corpus" "tests/fuzz/$t/corpus" >"$log" 2>&1 || status=$?
  echo "$status" >"$build/logs/$t.status"
}
echo "=== fuzz: ${#targets[@]} targets, ${seconds} s each, $parallel at a time"
running=0
for t in "${targets[@]}"; do
  rm -f "$build/logs/$t.status"
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=0
summary=()
for t in "${targets[@]}"; do
  corpus=$build/corpus/$t
  log=$build/logs/$t.log
  status=$(cat "$build/logs/$t.status" 2>/dev/null || echo "?")
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  units=$(find "$corpus" -type f | wc -l)
  if [ "$status" = 0 ]; then
    result=ok
  else
    failed=$((failed + 1))
    result="FAULT (exit $status)"
    echo "=== fuzz: $t"
    grep -E -m 12 'ERROR|check failed|SUMMARY|Test unit written|^  ' "$log" || tail -30 "$log"
  fi
  summary+=("$(printf '%-14s %6s s %12s execs %6s corpus  %s' "$t" "$seconds" "${execs:-?}" "$units" "$result")")
done

echo "=== fuzz: summary"
printf '%s\n' "${summary[@]}"
if [ "$failed" -eq 0 ]; then
  echo "fuzz: ${#targets[@]} targets, no finding"
else
  echo "fuzz: $failed of ${#targets[@]} targets found a fault"
fi
[ "$failed" -eq 0 ]
