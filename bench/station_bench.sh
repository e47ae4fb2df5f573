#!/usr/bin/env bash
# Station benchmark: N boxes at once through padstation, each paced at the
# line rate on its own pseudo-terminal, against one box alone through the
# same station, measured in the same run. See bench/README.md.
#
#   bench/station_bench.sh [BUILD_DIR [N [SIZE]]]   (default: build, 64, 65536)
#
# Every box's time is the tool's own, from its port opening to its result
# (the `seconds` of the station's log). Target: each box of the N within
# 1.02 x the box alone. The station's own CPU comes from its summary.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
n=${2:-64}
size=${3:-65536}
rate=115200
cmake --build "$build" -j2 --target update boxsim padtool padstation >/dev/null

boxsim=$PWD/$build/tools/boxsim/boxsim
padtool=$PWD/$build/tools/padtool/padtool
station=$PWD/$build/tools/padstation/padstation
update=$PWD/$build/update
work=$(mktemp -d /tmp/station-bench.XXXXXX)
boxes=()
cleanup() {
  for pid in "${boxes[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$padtool" sample --type 0x10 --id 0x180002 --size "$size" "$work/image.pad" >/dev/null

# Starts boxsims on links $work/NAME-1.. and waits until each has its line.
start_boxes() { # name count
  for i in $(seq 1 "$2"); do
    "$boxsim" --quiet --line-rate $rate --timeout 600 --link "$work/$1-$i" --out "$work/$1-$i.out" \
      >"$work/$1-$i.boxsim" 2>&1 &
    boxes+=($!)
  done
  for i in $(seq 1 "$2"); do
    while [ ! -e "$work/$1-$i" ]; do sleep 0.05; done
  done
}

# Runs the station over the links; prints its summary.
run_station() { # name count
  local ports=()
  for i in $(seq 1 "$2"); do ports+=("$work/$1-$i"); done
  "$station" --update "$update" --boxes 1 --plain --csv "$work/$1.csv" "$work/image.pad" "${ports[@]}" \
    >"$work/$1.out" 2>&1 || true
  grep '^padstation:' "$work/$1.out"
}

echo "== one box alone"
start_boxes alone 1
run_station alone 1
wait "${boxes[@]}" 2>/dev/null || true
boxes=()
ref=$(awk -F, 'NR > 1 && $6 == "ok" { print $7 }' "$work/alone.csv")
[ -n "$ref" ] || { echo "the box alone failed"; cat "$work/alone.csv"; exit 1; }

echo "== $n boxes at once"
start_boxes many "$n"
run_station many "$n"
wait "${boxes[@]}" 2>/dev/null || true
boxes=()

awk -F, -v ref="$ref" -v n="$n" '
  NR > 1 && $6 == "ok" { ok++; r = $7 / ref; sum += r; if (r > worst) worst = r; if (r <= 1.02) within++ }
  NR > 1 && $6 != "ok" { bad++ }
  END {
    printf "box alone: %.3f s\n", ref
    printf "%d boxes: %d ok, %d not; ratio to the box alone: mean %.4f, worst %.4f; within 1.02: %d of %d\n",
           n, ok, bad, (ok ? sum / ok : 0), worst, within, n
    exit (ok == n && within == n) ? 0 : 1
  }' "$work/many.csv" && echo "target met" || echo "target NOT met"
