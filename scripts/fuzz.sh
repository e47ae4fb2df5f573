#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each of them: first over the inputs
# that once found a fault (fuzz/regressions/<target>/), then for a while from
# the seed corpus (fuzz/corpus/<target>/). Any crash, leak or sanitizer
# report fails the run; the input that caused it is left in build-fuzz/findings.
#
#   scripts/fuzz.sh            every target for 20 s (what CI runs)
#   scripts/fuzz.sh 3600       every target for an hour
#   scripts/fuzz.sh 600 wait_for_fuzz   one target
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh fuzz
seconds=${1:-20}
shift || true

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPADLOAD_FUZZ=ON \
  -DPADLOAD_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" >/dev/null

targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

status=0
for t in "${targets[@]}"; do
  bin=build-fuzz/fuzz/$t
  findings=build-fuzz/findings/$t
  work=build-fuzz/corpus/$t
  mkdir -p "$findings" "$work"
  if [ -d "fuzz/regressions/$t" ] && [ -n "$(ls -A "fuzz/regressions/$t")" ]; then
    if ! "$bin" fuzz/regressions/"$t"/* >"$findings/regressions.log" 2>&1; then
      echo "FAIL $t: a regression input fails again (see $findings/regressions.log)"
      status=1
      continue
    fi
  fi
  extra=()
  [ -f "fuzz/$t.options" ] && read -r -a extra <"fuzz/$t.options"
  if "$bin" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$findings/" "${extra[@]}" \
      "$work" "fuzz/corpus/$t" >"$findings/run.log" 2>&1; then
    runs=$(grep -m1 'stat::number_of_executed_units' "$findings/run.log" | awk '{print $2}')
    rate=$(grep -m1 'stat::average_exec_per_sec' "$findings/run.log" | awk '{print $2}')
    echo "ok   $t: $runs runs in ${seconds} s ($rate/s)"
  else
    echo "FAIL $t: see $findings/run.log and the input in $findings/"
    status=1
  fi
done
exit $status
