#!/usr/bin/env bash
# padstation.exe end to end under wine: the Windows build's station with
# its update.exe against four boxsims (the Linux build) whose
# pseudo-terminals are the wine prefix's COM2..COM5, and the same run with
# the Linux build's station, whose ports are named by PADLOAD_COM2..5.
#   - four ports, the first box on COM4 failing: the CSV rows of both
#     stations agree field by field apart from times, seconds and device
#     names, and COM4 goes on to its second box; so do the rows of their
#     records (padstation.db, the default), read with Linux's sqlite3;
#   - the station interrupted (SIGINT, which wine turns into Ctrl-C for the
#     station): it ends with 130 and a row for every box. wine gives a
#     program started without a terminal no console, so the station's
#     Ctrl-Break to each update.exe's process group has nothing to go
#     through: here the updates end when their boxsims give up (--timeout),
#     not interrupted as under a Windows console; its record is whole, a
#     row for every box, and a second station on the same record, started
#     while the first runs, is refused naming the first's process;
#   - padtool.exe record reads the Windows station's record; a server as
#     the record (and --spool) is refused at start, PostgreSQL being
#     Linux-only in this build, as --help says;
#   - the station ended with taskkill /F: its job object ends every
#     update.exe, and each boxsim sees its line let go.
#   scripts/wine-station-e2e.sh [LINUX_BUILD_DIR [WINDOWS_BUILD_DIR]]
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
linux=$(realpath "${1:-$root/build}")
windows=$(realpath "${2:-$root/build-win}")
export WINEPREFIX=$windows/wine
boxsim=$linux/tools/boxsim/boxsim
padtool=$linux/tools/padtool/padtool
station=$windows/tools/padstation/padstation.exe
ports=(2 3 4 5)

if ! "$root/scripts/wine-run.sh" cmd /c exit 0 >/dev/null 2>&1; then
  echo "wine-station-e2e: wine cannot start here; the station's Windows cases are skipped"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/wine-station.XXXXXX")
boxes=()
cleanup() {
  for b in "${boxes[@]}"; do kill "$b" 2>/dev/null; done
  [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT
passed=0
failed=0
result() {
  local name=$1
  shift
  if (($#)); then
    failed=$((failed + 1))
    echo "FAIL $name"
    printf '  %s\n' "$@"
  else
    passed=$((passed + 1))
    echo "ok   $name"
  fi
}

# Starts a boxsim per port: $1 = linux|windows, $2 = folder, then the
# options for every box; BOX4 adds options for COM4's.
start_boxes() {
  local build=$1 dir=$2
  shift 2
  boxes=()
  for n in "${ports[@]}"; do
    local link=$dir/tty$n extra=()
    [ "$build" = windows ] && link=$WINEPREFIX/dosdevices/com$n
    [ "$n" = 4 ] && [ -n "${BOX4:-}" ] && read -r -a extra <<<"$BOX4"
    rm -f "$link"
    "$boxsim" --link "$link" --timeout 60 "$@" "${extra[@]}" >"$dir/box$n.line" 2>"$dir/box$n.log" &
    boxes+=($!)
    for _ in $(seq 100); do [ -L "$link" ] && break; sleep 0.05; done
  done
}

# Runs a station in $2 (in the background: its pid in $stationPid).
start_station() {
  local build=$1 dir=$2
  shift 2
  if [ "$build" = linux ]; then
    (cd "$dir" && exec env PADLOAD_COM2="$dir/tty2" PADLOAD_COM3="$dir/tty3" PADLOAD_COM4="$dir/tty4" \
      PADLOAD_COM5="$dir/tty5" timeout -k 5 120 "$linux/tools/padstation/padstation" --update "$linux/update" \
      "$@" image.pad "${ports[@]}" </dev/null >"$dir/out" 2>"$dir/err") &
  else
    local update="Z:${windows//\//\\}\\update.exe"
    (cd "$dir" && exec timeout -k 5 120 "$root/scripts/wine-run.sh" "$station" --update "$update" "$@" image.pad \
      "${ports[@]}" \
      </dev/null >"$dir/out" 2>"$dir/err") &
  fi
  stationPid=$!
}

finish() {
  local dir=$1
  wait "$stationPid"
  echo $? >"$dir/rc"
  local all=0
  for b in "${boxes[@]}"; do wait "$b" || all=$?; done
  boxes=()
  echo "$all" >"$dir/box.rc"
}

# The CSV's rows without what differs from run to run and between the
# systems (time, seconds, device; the device's name inside a message), by
# port and box.
rows() {
  python3 - "$1" <<'PY'
import csv, re, sys
rows = list(csv.reader(open(sys.argv[1], newline="")))
out = [",".join(rows[0])]
body = []
for r in rows[1:]:
    r[0] = "TIME"; r[6] = "SECONDS"; r[2] = "DEVICE"
    r[7] = re.sub(r"(\\\\\\\\\.\\\\COM\d|/\S*/tty\d)", "DEVICE", r[7])
    body.append(r)
for r in sorted(body, key=lambda r: r[1]):  # stable: a port's boxes keep their order
    out.append(",".join(r))
print("\n".join(out))
PY
}

# The record's rows (sqlite3, not the station's own reader), by port and
# box, without what differs between runs or systems: the times and seconds;
# the row id, station name and start (the station's identity); the device,
# its adapter and device names inside a message; the trace's path; the
# tool's build string (it names the system).
record_rows() {
  sqlite3 -csv "$1" "SELECT port, box, bootloader, updated_as, image, image_size, image_sha256, procedure, result,
    catalogue, explanation, box_words, bytes_sent FROM boxes ORDER BY port, box" |
    sed -E 's#(\\\\\.\\COM[0-9]|/[^ ,"]*/tty[0-9])#DEVICE#g'
}

# 1. Four ports, the first box on COM4 failing.
for build in linux windows; do
  dir=$work/four/$build
  mkdir -p "$dir"
  "$padtool" sample "$dir/image.pad" >/dev/null
  BOX4="--fault-boxes 1 --error-instead-of finished" start_boxes "$build" "$dir" --boxes 2
  start_station "$build" "$dir" --boxes 2 --plain --csv log.csv
  finish "$dir"
done
problems=()
l=$work/four/linux w=$work/four/windows
[ "$(cat "$l/rc")" = 1 ] || problems+=("the Linux station exited $(cat "$l/rc"), expected 1")
[ "$(cat "$w/rc")" = "$(cat "$l/rc")" ] || problems+=("the Windows station exited $(cat "$w/rc"), the Linux one $(cat "$l/rc"): $(tail -5 "$w/err")")
[ "$(rows "$w/log.csv")" = "$(rows "$l/log.csv")" ] ||
  problems+=("the CSV rows differ: $(diff <(rows "$l/log.csv") <(rows "$w/log.csv") | head -8)")
[ "$(grep -c ',ok,' "$w/log.csv")" = 7 ] || problems+=("not 7 boxes ok on Windows: $(cat "$w/log.csv")")
[ "$(cat "$w/box.rc")" = "$(cat "$l/box.rc")" ] || problems+=("a boxsim against Windows failed: $(tail -n 3 "$w"/box*.log)")
result four-ports-one-failing "${problems[@]}"
problems=()
[ "$(sqlite3 "$w/padstation.db" 'SELECT count(*) FROM boxes')" = 8 ] ||
  problems+=("not a row for each of the 8 boxes in the Windows record: $(record_rows "$w/padstation.db" 2>&1)")
[ "$(record_rows "$w/padstation.db")" = "$(record_rows "$l/padstation.db")" ] ||
  problems+=("the records' rows differ: $(diff <(record_rows "$l/padstation.db") <(record_rows "$w/padstation.db") 2>&1 | head -8)")
result four-ports-record "${problems[@]}"

# padtool.exe record on that record; a server refused by both programs.
problems=()
wtool=$windows/tools/padtool/padtool.exe
out=$(cd "$w" && "$root/scripts/wine-run.sh" "$wtool" record padstation.db --result failed 2>&1)
grep -q '^1 rows' <<<"$out" && grep -q ' 4 .* 1 failed ' <<<"$out" ||
  problems+=("padtool.exe record did not list the failed box: $out")
for args in "--record postgresql://station@db.line/line3" "--record host=db.line" "--spool spool.db"; do
  read -r -a words <<<"$args"
  out=$(cd "$w" && timeout -k 5 60 "$root/scripts/wine-run.sh" "$station" "${words[@]}" image.pad 9 2>&1 </dev/null)
  rc=$?
  [ "$rc" = 2 ] && grep -q "^padstation: .*PostgreSQL is Linux-only in this build" <<<"$out" ||
    problems+=("padstation.exe $args: exit $rc, not refused as Linux-only: $out")
done
out=$(cd "$w" && "$root/scripts/wine-run.sh" "$wtool" record postgresql://station@db.line/line3 2>&1)
grep -q "^padtool: .*PostgreSQL is Linux-only in this build" <<<"$out" ||
  problems+=("padtool.exe record did not refuse the server as Linux-only: $out")
"$root/scripts/wine-run.sh" "$station" --help 2>&1 | grep -q -- "--spool: Linux only, not padstation.exe" ||
  problems+=("padstation.exe --help does not say the server is Linux only")
result record-tools-and-refusals "${problems[@]}"

# Waits until every port's transfer is under way.
transfer() {
  for _ in $(seq 1200); do
    local going=0
    for n in "${ports[@]}"; do grep -q "^$n: .*\"event\":\"progress\"" "$dir/out" 2>/dev/null && going=$((going + 1)); done
    [ "$going" = "${#ports[@]}" ] && break
    sleep 0.05
  done
}

# An update.exe still running (not one wine has yet to reap).
updates_running() { ps -eo stat=,args= | grep -v '^Z' | grep -v grep | grep -q 'update\.exe'; }

# 2. Ctrl-C in the middle of the boxes: wine turns SIGINT into the
# station's Ctrl-C; the station passes it on to every update.exe.
dir=$work/interrupt
mkdir -p "$dir"
"$padtool" sample "$dir/image.pad" >/dev/null
start_boxes windows "$dir" --boxes 1 --line-rate 9600 --timeout 20
start_station windows "$dir" --boxes 1 --csv log.csv
transfer
# A second station on the same record while the first runs: refused before
# it opens a port (COM9 has no box), naming the process that holds it,
# as the first wrote it into the lock file.
holder=$(tr -d '\r\n' <"$dir/padstation.db.lock" 2>/dev/null)
(cd "$dir" && timeout -k 5 60 "$root/scripts/wine-run.sh" "$station" --csv second.csv image.pad 9 \
  </dev/null >second.out 2>second.err)
secondRc=$?
target=$(pgrep -f -n 'padstation.exe' || true)
[ -n "$target" ] && kill -INT "$target"
finish "$dir"
problems=()
[ "$secondRc" = 2 ] || problems+=("the second station exited $secondRc, expected 2: $(cat "$dir/second.err")")
[ -n "$holder" ] && grep -q "^padstation: padstation.db: the record is in use by process $holder " "$dir/second.err" ||
  problems+=("the second station did not name the first ($holder): $(cat "$dir/second.err")")
result second-station-refused "${problems[@]}"
problems=()
[ "$(cat "$dir/rc")" = 130 ] || problems+=("the station exited $(cat "$dir/rc"), expected 130: $(tail -5 "$dir/err")")
[ "$(grep -c -E ',(interrupted|failed),' "$dir/log.csv")" = 4 ] || problems+=("not a row for every box: $(cat "$dir/log.csv")")
# The record read after the station: whole, and a row for every port's box.
[ "$(sqlite3 "$dir/padstation.db" 'PRAGMA integrity_check' 2>&1)" = ok ] ||
  problems+=("the record is damaged: $(sqlite3 "$dir/padstation.db" 'PRAGMA integrity_check' 2>&1 | head -3)")
[ "$(sqlite3 "$dir/padstation.db" "SELECT group_concat(port, ' ') FROM
  (SELECT port FROM boxes WHERE box = 1 AND result IN ('interrupted', 'failed') ORDER BY port)" 2>&1)" = "2 3 4 5" ] ||
  problems+=("not a row for every box in the record: $(sqlite3 "$dir/padstation.db" 'SELECT port, box, result FROM boxes' 2>&1)")
updates_running && problems+=("an update.exe is still running")
result interrupted "${problems[@]}"

# 3. taskkill /F: the job object ends every update.exe.
dir=$work/taskkill
mkdir -p "$dir"
"$padtool" sample "$dir/image.pad" >/dev/null
start_boxes windows "$dir" --boxes 1 --line-rate 9600
start_station windows "$dir" --boxes 1 --csv log.csv
transfer
"$root/scripts/wine-run.sh" taskkill /F /IM padstation.exe >"$dir/taskkill.out" 2>&1
finish "$dir"
problems=()
updates_running && problems+=("an update.exe outlived its station: $(pgrep -af update.exe)")
for n in "${ports[@]}"; do
  grep -qi 'hang\|closed\|gone\|let go' "$dir/box$n.log" || problems+=("boxsim on COM$n did not see its line let go: $(tail -2 "$dir/box$n.log")")
done
result taskkill "${problems[@]}"

echo "wine-station-e2e: $passed passed, $failed failed"
[ "$failed" = 0 ]
