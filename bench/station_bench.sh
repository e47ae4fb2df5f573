#!/usr/bin/env bash
# Station benchmark: N boxes at once through padstation, each paced at the
# line rate on its own pseudo-terminal, against one box alone through the
# same station, measured in the same run. See bench/README.md.
#
#   bench/station_bench.sh [BUILD_DIR [N [SIZE [RECORD]]]]
#                             (default: build, 64, 65536, none)
#
# With OUTPUTS=1 in the environment, the N boxes run once more with the
# page (--http, one reader on its event stream) and MQTT (--mqtt to a
# mosquitto started here, one mosquitto_sub) on, and the mean box times
# without and with them are printed.
#
# Every box's time is the tool's own, from its port opening to its result
# (the `seconds` of the station's log). Target: each box of the N within
# 1.02 x the box alone. The station's own CPU comes from its summary.
# RECORD (sqlite or postgresql) runs the N boxes once more with that record
# (postgresql: a server of the bench's own in a temporary directory);
# target: their mean time within 1.01 x the N boxes' without a record.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
n=${2:-64}
size=${3:-65536}
record=${4:-none}
rate=115200
cmake --build "$build" -j2 --target update boxsim padtool padstation >/dev/null

boxsim=$PWD/$build/tools/boxsim/boxsim
padtool=$PWD/$build/tools/padtool/padtool
station=$PWD/$build/tools/padstation/padstation
update=$PWD/$build/update
work=$(mktemp -d /tmp/station-bench.XXXXXX)
boxes=()
pgbin=/usr/lib/postgresql/15/bin
as_postgres() { if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }
helpers=()
cleanup() {
  for pid in "${boxes[@]}" "${helpers[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -f "$work/pg/data/postmaster.pid" ] && as_postgres "$pgbin/pg_ctl" -D "$work/pg/data" -w stop -m fast >/dev/null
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

# Runs the station over the links (with the record options after the
# count; none: without a record); prints its summary.
run_station() { # name count [record options]
  local ports=() name=$1 count=$2
  shift 2
  (($#)) || set -- --no-record
  for i in $(seq 1 "$count"); do ports+=("$work/$name-$i"); done
  "$station" --update "$update" --boxes 1 --plain --csv "$work/$name.csv" "$@" "$work/image.pad" "${ports[@]}" \
    >"$work/$name.out" 2>&1 || true
  grep '^padstation:' "$work/$name.out"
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

if [ -n "${OUTPUTS:-}" ]; then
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
  run_station paged "$n" --no-record --http "127.0.0.1:$http_port" --mqtt "mqtt://127.0.0.1:$mqtt_port"
  wait "${boxes[@]}" 2>/dev/null || true
  boxes=()
  okmean() { awk -F, 'NR > 1 && $6 == "ok" { ok++; sum += $7 } END { printf "%d ok, mean %.3f s", ok, (ok ? sum / ok : 0) }' "$1"; }
  echo "per box without the outputs: $(okmean "$work/many.csv"); with --http and --mqtt: $(okmean "$work/paged.csv")"
  echo "page events read: $(grep -c '^event: port' "$work/events.txt" || true); MQTT messages: $(wc -l <"$work/mqtt.txt")"
fi

[ "$record" = none ] && exit 0
case $record in
  sqlite) options=(--record "$work/record.db") ;;
  postgresql)
    mkdir -p "$work/pg"
    [ "$(id -u)" = 0 ] && chown postgres: "$work/pg" && chmod 755 "$work"
    as_postgres "$pgbin/initdb" -D "$work/pg/data" -A trust -U padload >/dev/null
    as_postgres "$pgbin/pg_ctl" -D "$work/pg/data" -o "-k $work/pg -c listen_addresses=''" -l "$work/pg/log" -w start \
      >/dev/null
    options=(--record "host=$work/pg user=padload dbname=postgres" --spool "$work/spool.db")
    ;;
  *) echo "station_bench.sh: RECORD is none, sqlite or postgresql, not $record" >&2; exit 2 ;;
esac
# The same N boxes without and with the record, in turns, ROUNDS times
# (default 2), so that a change in the machine's load falls on both.
rounds=${ROUNDS:-2}
for r in $(seq 1 "$rounds"); do
  echo "== round $r: $n boxes without a record"
  start_boxes "plain$r" "$n"
  run_station "plain$r" "$n"
  wait "${boxes[@]}" 2>/dev/null || true
  boxes=()
  echo "== round $r: $n boxes with the $record record"
  start_boxes "recorded$r" "$n"
  run_station "recorded$r" "$n" "${options[@]}"
  wait "${boxes[@]}" 2>/dev/null || true
  boxes=()
done
if [ "$record" = postgresql ]; then
  echo "rows on the server: $("$pgbin/psql" -X -At -h "$work/pg" -U padload -d postgres -c 'SELECT count(*) FROM boxes')"
fi
mean() { awk -F, 'FNR > 1 && $6 == "ok" { s += $7; k++ } END { printf "%.4f %d\n", k ? s / k : 0, k }' "$@"; }
for r in $(seq 1 "$rounds"); do
  echo "round $r: mean box (s, ok boxes) without: $(mean "$work/plain$r.csv"), with: $(mean "$work/recorded$r.csv")"
done
read -r without okWithout < <(mean "$work"/plain*.csv)
read -r with okWith < <(mean "$work"/recorded*.csv)
awk -v a="$without" -v b="$with" -v r="$record" -v ka="$okWithout" -v kb="$okWith" -v want=$((rounds * n)) 'BEGIN {
  printf "mean box over %d rounds: %.3f s without a record, %.3f s with the %s record: ratio %.4f (target 1.01)\n",
         want / '"$n"', a, b, r, b / a
  exit (ka == want && kb == want && b / a <= 1.01) ? 0 : 1
}' && echo "record target met" || echo "record target NOT met"
