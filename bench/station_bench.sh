#!/usr/bin/env bash
# Station benchmark: N boxes at once through padstation, each paced at the
# line rate on its own pseudo-terminal, against one box alone through the
# same station, measured in the same run. See bench/README.md.
#
#   bench/station_bench.sh [BUILD_DIR [N [SIZE [outputs]]]]   (default: build, 64, 65536)
#
# With "outputs", the N boxes run a second time with the page (--http, one
# reader on its event stream) and MQTT (--mqtt to a mosquitto started here,
# one mosquitto_sub) on, and the mean box times of both runs are printed.
#
# Every box's time is the tool's own, from its port opening to its result
# (the `seconds` of the station's log). Target: each box of the N within
# 1.02 x the box alone. The station's own CPU comes from its summary.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
n=${2:-64}
size=${3:-65536}
outputs=${4:-}
rate=115200
cmake --build "$build" -j2 --target update boxsim padtool padstation >/dev/null

boxsim=$PWD/$build/tools/boxsim/boxsim
padtool=$PWD/$build/tools/padtool/padtool
station=$PWD/$build/tools/padstation/padstation
update=$PWD/$build/update
work=$(mktemp -d /tmp/station-bench.XXXXXX)
boxes=()
helpers=()
cleanup() {
  for pid in "${boxes[@]}" "${helpers[@]}"; do kill "$pid" 2>/dev/null || true; done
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
run_station() { # name count [station options...]
  local ports=()
  for i in $(seq 1 "$2"); do ports+=("$work/$1-$i"); done
  "$station" --update "$update" --boxes 1 --plain --csv "$work/$1.csv" "${@:3}" "$work/image.pad" "${ports[@]}" \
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

[ "$outputs" = outputs ] || exit 0
free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
mqtt_port=$(free_port)
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$mqtt_port" >"$work/mosquitto.conf"
/usr/sbin/mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
helpers+=($!)
sleep 0.5
/usr/bin/mosquitto_sub -h 127.0.0.1 -p "$mqtt_port" -t 'padload/#' -v >"$work/mqtt.txt" 2>&1 &
helpers+=($!)
http_port=$(free_port)
echo "== $n boxes at once with --http 127.0.0.1:$http_port and --mqtt mqtt://127.0.0.1:$mqtt_port"
start_boxes paged "$n"
( for _ in $(seq 1 100); do
    curl -sN "http://127.0.0.1:$http_port/api/events" >>"$work/events.txt" 2>/dev/null && break
    grep -q "^event: reset" "$work/events.txt" 2>/dev/null && break; sleep 0.1
  done ) &
helpers+=($!)
run_station paged "$n" --http "127.0.0.1:$http_port" --mqtt "mqtt://127.0.0.1:$mqtt_port"
wait "${boxes[@]}" 2>/dev/null || true
boxes=()
mean() { awk -F, 'NR > 1 && $6 == "ok" { ok++; sum += $7 } END { printf "%d ok, mean %.3f s", ok, (ok ? sum / ok : 0) }' "$1"; }
echo "per box without the outputs: $(mean "$work/many.csv"); with --http and --mqtt: $(mean "$work/paged.csv")"
echo "page events read: $(grep -c '^event: port' "$work/events.txt" || true); MQTT messages: $(wc -l <"$work/mqtt.txt")"
