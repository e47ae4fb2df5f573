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
#     update.exe, and each boxsim sees its line let go;
#   - the page (--http): fetched with Linux clients while the station runs
#     (wine's sockets are the host's), /api/ports gives every port's
#     state, and once COM2..COM4 have had their boxes their results are the
#     CSV's; / is the page, /api/events streams events; a page on another
#     address than loopback is refused without --http-token.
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
# options for every box; BOX4 and BOX5 add options for COM4's and COM5's.
start_boxes() {
  local build=$1 dir=$2
  shift 2
  boxes=()
  for n in "${ports[@]}"; do
    local link=$dir/tty$n extra=()
    [ "$build" = windows ] && link=$WINEPREFIX/dosdevices/com$n
    [ "$n" = 4 ] && [ -n "${BOX4:-}" ] && read -r -a extra <<<"$BOX4"
    [ "$n" = 5 ] && [ -n "${BOX5:-}" ] && read -r -a extra <<<"$BOX5"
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
# Each option Linux alone has, with the words of its refusal.
server="^padstation: .*PostgreSQL is Linux-only in this build"
mqtt="^padstation: --mqtt.*Linux only"
for refusal in "--record postgresql://station@db.line/line3|$server" "--record host=db.line|$server" \
  "--spool spool.db|$server" "--mqtt mqtt://broker.line|$mqtt" "--mqtt-ca ca.pem|$mqtt" \
  "--mqtt-auth broker.auth|$mqtt"; do
  args=${refusal%%|*}
  read -r -a words <<<"$args"
  out=$(cd "$w" && timeout -k 5 60 "$root/scripts/wine-run.sh" "$station" "${words[@]}" image.pad 9 2>&1 </dev/null)
  rc=$?
  [ "$rc" = 2 ] && grep -q "${refusal#*|}" <<<"$out" ||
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

# The running Windows programs (not zombies wine has yet to reap) named
# $1 of this run's prefix: other prefixes' programs on the machine (another
# checkout's tests) are not this run's to signal or count.
ours() {
  local p state
  for p in $(pgrep -f "^[^ ]*$1"); do
    { tr '\0' '\n' <"/proc/$p/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
    state=$(ps -o stat= -p "$p")
    [ -n "$state" ] && [[ $state != Z* ]] && echo "$p"
  done
}

# An update.exe still running.
updates_running() { [ -n "$(ours 'update\.exe')" ]; }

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
target=$(ours 'padstation\.exe' | tail -1)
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
updates_running && problems+=("an update.exe outlived its station: $(ours 'update\.exe')")
for n in "${ports[@]}"; do
  grep -qi 'hang\|closed\|gone\|let go' "$dir/box$n.log" || problems+=("boxsim on COM$n did not see its line let go: $(tail -2 "$dir/box$n.log")")
done
result taskkill "${problems[@]}"

# 4. The page. COM5's box never answers, so the station is still there,
# serving, when the others are done: their results are final then. The
# page's port is chosen free and tried again where the station says it
# cannot listen there (taken in between).
dir=$work/page
mkdir -p "$dir"
"$padtool" sample "$dir/image.pad" >/dev/null
cat >"$dir/page.py" <<'PY'
import csv, json, os, socket, sys, time, urllib.request
# A limit only against a hang: a busy machine may take long.
GUARD = 180
def get(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=30) as r:
        return r.status, r.headers.get("Content-Type", ""), r.read().decode()
command, port = sys.argv[1], int(sys.argv[2])
if command == "up":  # 0 once the page answers, 1 when the station is gone
    pid = int(sys.argv[3])
    end = time.monotonic() + GUARD
    while time.monotonic() < end:
        try:
            get(port, "/api/ports")
            sys.exit(0)
        except OSError:
            pass
        try:
            os.kill(pid, 0)
        except OSError:
            sys.exit(1)
        time.sleep(0.1)
    sys.exit(1)
# check: every problem one line
problems = []
log = sys.argv[3]
done = ["2", "3", "4"]
def csv_rows():
    try:
        return [r for r in csv.DictReader(open(log, newline=""))]
    except OSError:
        return []
# Wait until COM2..COM4 have had their two boxes, on the page and in the log.
end = time.monotonic() + GUARD
while True:
    ports = {p["label"]: p for p in json.loads(get(port, "/api/ports")[2])["stations"][0]["ports"]}
    rows = csv_rows()
    if all(ports[l]["ok"] + ports[l]["failed"] + ports[l]["interrupted"] == 2 for l in done) and \
            len([r for r in rows if r["port"] in done]) == 6:
        break
    if time.monotonic() > end:
        problems.append(f"COM2..COM4 not done within {GUARD} s: {json.dumps(ports)[:600]}")
        break
    time.sleep(0.2)
status, kind, body = get(port, "/api/ports")
station = json.loads(body)["stations"][0]
if not kind.startswith("application/json"):
    problems.append(f"/api/ports is {kind}")
if [p["label"] for p in station["ports"]] != ["2", "3", "4", "5"]:
    problems.append(f"the page's ports: {[p['label'] for p in station['ports']]}")
for p in station["ports"]:
    mine = [r for r in rows if r["port"] == p["label"]]
    for result in ("ok", "failed", "interrupted"):
        if p[result] != len([r for r in mine if r["result"] == result]):
            problems.append(f"port {p['label']}: {p[result]} {result} on the page, the log: {[r['result'] for r in mine]}")
    if mine and p["lastResult"] != mine[-1]["result"]:
        problems.append(f"port {p['label']}: last result {p['lastResult']!r} on the page, {mine[-1]['result']!r} in the log")
if (station["ok"], station["failed"]) != (5, 1):
    problems.append(f"the station's totals: {station['ok']} ok, {station['failed']} failed; expected 5 and 1")
# COM5 is still at its box.
five = station["ports"][3]
if not five["busy"] or five["ok"] + five["failed"] + five["interrupted"]:
    problems.append(f"port 5 is not at its first box: {json.dumps(five)}")
status, kind, body = get(port, "/")
if status != 200 or not kind.startswith("text/html") or "page.js" not in body:
    problems.append(f"/ gave {status} {kind}: {body[:200]}")
# The event stream: its first events (it never ends by itself).
s = socket.create_connection(("127.0.0.1", port), timeout=GUARD)
s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
got = b""
while b"event: port\n" not in got:
    chunk = s.recv(65536)
    if not chunk:
        break
    got += chunk
s.close()
text = got.decode(errors="replace")
if not text.startswith("HTTP/1.1 200") or "text/event-stream" not in text or "event: reset\n" not in text or \
        'event: port\ndata: {"index":0,' not in text:
    problems.append(f"/api/events: {text[:400]!r}")
print("\n".join(problems))
PY
BOX4="--fault-boxes 1 --error-instead-of finished" BOX5="--silent-after-keyword" start_boxes windows "$dir" --boxes 2
problems=()
page=
for _ in $(seq 10); do
  page=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  rm -f "$dir/log.csv"
  start_station windows "$dir" --boxes 2 --plain --csv log.csv --http "127.0.0.1:$page"
  python3 "$dir/page.py" up "$page" "$stationPid" && break
  wait "$stationPid"
  grep -q 'cannot listen' "$dir/err" || { problems+=("no page: $(tail -5 "$dir/err")"); break; }
  page=
done
if [ -n "$page" ]; then
  mapfile -t found < <(python3 "$dir/page.py" check "$page" "$dir/log.csv" 2>&1 | grep .)
  problems+=("${found[@]}")
  "$root/scripts/wine-run.sh" taskkill /F /IM padstation.exe >"$dir/taskkill.out" 2>&1
elif [ ${#problems[@]} = 0 ]; then
  problems+=("no free port for the page in 10 tries")
fi
finish "$dir"
result page "${problems[@]}"

# A page on an address other than loopback asks for a token.
dir=$work/page-token
mkdir -p "$dir"
"$padtool" sample "$dir/image.pad" >/dev/null
(cd "$dir" && timeout -k 5 120 "$root/scripts/wine-run.sh" "$station" --http 0.0.0.0:8080 image.pad 2 \
  </dev/null >"$dir/out" 2>"$dir/err")
rc=$?
problems=()
[ "$rc" = 2 ] || problems+=("the station exited $rc, expected 2")
grep -q -- '--http 0.0.0.0:8080: a page on an address other than loopback needs --http-token FILE' "$dir/err" ||
  problems+=("no word of the token: $(head -3 "$dir/err")")
result page-token "${problems[@]}"

echo "wine-station-e2e: $passed passed, $failed failed"
[ "$failed" = 0 ]
