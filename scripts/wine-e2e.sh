#!/usr/bin/env bash
# End to end under wine: the Windows build's update.exe against boxsim (the
# Linux build), the same cases also run with the Linux build's update, and
# the two must agree byte for byte: standard output, standard error (with
# the device names made equal), exit code, boxsim's verdict and the image
# the box received.
#
# boxsim makes its pseudo-terminal appear as the wine prefix's COM2 (the
# dosdevices/com2 link); update.exe opens \\.\COM2 as on Windows.
#
# Every case runs twice under wine. wine's serial driver refuses
# WaitCommEvent on a pseudo-terminal (it has no modem lines), so the first
# pass tests the port's fallback, waiting by reading. The second pass
# preloads the Linux build's tests/libpty_modem_shim.so, which gives the
# pseudo-terminal modem lines: the port then waits with WaitCommEvent as on
# a real Windows port, and wine's own trace must show that it kept doing so.
#   scripts/wine-e2e.sh [LINUX_BUILD_DIR [WINDOWS_BUILD_DIR]]
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
linux=$(realpath "${1:-$root/build}")
windows=$(realpath "${2:-$root/build-win}")
export WINEPREFIX=$windows/wine
boxsim=$linux/tools/boxsim/boxsim
padtool=$linux/tools/padtool/padtool
com2=$WINEPREFIX/dosdevices/com2
modemShim=$linux/tests/libpty_modem_shim.so
# The pass under way: "" (no modem lines) or "+modem-lines" (the shim).
pass=

# A server left by an earlier run in this prefix (the unit tests') may be
# on its way out when the first case starts: the case's program would then
# start a server of its own, which writes its exit report into the case's
# standard error. It is ended and waited for here; wine-run.sh then starts
# a quiet one for the cases.
wineserver=${WINESERVER:-/usr/lib/wine/wineserver}
[ -x "$wineserver" ] || wineserver=$(command -v wineserver || echo wineserver)
"$wineserver" -k >/dev/null 2>&1 || true
"$wineserver" -w >/dev/null 2>&1 || true

work=$(mktemp -d "${TMPDIR:-/tmp}/wine-e2e.XXXXXX")
trap 'rm -rf "$work"' EXIT
passed=0
failed=0

# One run: $1 = linux|windows, $2 = case directory, then boxsim's options.
# In the shim pass the Windows build runs with the shim and wine's comm
# trace, which is taken out of standard error into comm.trace.
# With INTERRUPT_AFTER set, the tool gets SIGINT (Ctrl-C under wine) once
# its standard output shows that text.
run() {
  local build=$1 dir=$2
  shift 2
  local link tool env=()
  mkdir -p "$dir"
  if [ "$build" = linux ]; then
    link=$dir/tty
    tool=("$linux/update")
  else
    link=$com2
    tool=("$root/scripts/wine-run.sh" "$windows/update.exe")
    [ -n "$pass" ] && env=(PADLOAD_WINE_MODEM_SHIM="$modemShim" WINEDEBUG=-all,trace+comm)
  fi
  rm -f "$link"
  "$boxsim" --link "$link" --out "$dir/out.pad" --timeout 60 "$@" >"$dir/box.line" 2>"$dir/box.log" &
  local box=$!
  for _ in $(seq 100); do [ -L "$link" ] && break; sleep 0.05; done
  (
    cd "$dir" || exit 1
    # The first generation gets the stand-in for the hyper bootloader that
    # the Linux build writes (for update.exe on wine's drive Z:, the root).
    # shellcheck disable=SC2086
    PADLOAD_HYPER_IMAGE=$([ "$build" = linux ] || echo Z:)$linux/generated/hyper_standin.bin \
    PADLOAD_COM2=$([ "$build" = linux ] && echo "$link") exec env "${env[@]}" timeout -k 5 60 "${tool[@]}" -p 2 \
      ${TOOL_ARGS:-} image.pad </dev/null >"$dir/out" 2>"$dir/err"
  ) &
  local toolPid=$!
  if [ -n "${INTERRUPT_AFTER:-}" ]; then
    for _ in $(seq 400); do grep -q "$INTERRUPT_AFTER" "$dir/out" 2>/dev/null && break; sleep 0.05; done
    # The program itself, not the timeout wrapper nor wine's launcher script.
    local target
    target=$(pgrep -f -n "$([ "$build" = linux ] && echo "$linux/update" || echo 'update.exe')" || true)
    [ -n "$target" ] && kill -INT "$target"
  fi
  wait "$toolPid"
  echo $? >"$dir/rc"
  wait "$box"
  echo $? >"$dir/box.rc"
  if [ -n "$pass" ] && [ "$build" = windows ]; then
    grep ':trace:comm:' "$dir/err" >"$dir/comm.trace"
    grep -v ':trace:comm:' "$dir/err" >"$dir/err.tool"
    mv "$dir/err.tool" "$dir/err"
  fi
  # Names that differ between the builds and from run to run.
  sed -i -e "s|$dir/tty|DEVICE|g" -e 's|\\\\\.\\COM2|DEVICE|g' "$dir/err"
}

check() {
  local name=$1 want=$2
  shift 2
  local l=$work/$name/linux w=$work/$name/windows$pass
  mkdir -p "$l" "$w"
  cp "$work/$name/image.pad" "$w/"
  # The Linux build's run serves both passes.
  if [ ! -f "$l/rc" ]; then
    cp "$work/$name/image.pad" "$l/"
    run linux "$l" "$@"
  fi
  run windows "$w" "$@"
  local problems=()
  [ "$(cat "$l/rc")" = "$want" ] || problems+=("the Linux build exited $(cat "$l/rc"), expected $want")
  [ "$(cat "$w/rc")" = "$(cat "$l/rc")" ] || problems+=("exit code $(cat "$w/rc") on Windows, $(cat "$l/rc") on Linux")
  [ "$(cat "$w/box.rc")" = "$(cat "$l/box.rc")" ] || problems+=("boxsim exited $(cat "$w/box.rc") against Windows, $(cat "$l/box.rc") against Linux")
  cmp -s "$l/out" "$w/out" || problems+=("standard output differs: $(diff <(cat -A "$l/out") <(cat -A "$w/out") | head -5)")
  if [ -n "${ERR_EITHER:-}" ]; then
    grep -q "$ERR_EITHER" "$w/err" || problems+=("standard error lacks '$ERR_EITHER': $(cat "$w/err")")
  else
    cmp -s "$l/err" "$w/err" || problems+=("standard error differs: $(diff "$l/err" "$w/err" | head -5)")
  fi
  if [ "$want" = 0 ]; then
    # The packet loaders write the payload they expanded, the others the image.
    local expected=$w/image.pad
    [ -f "$work/$name/expected.bin" ] && expected=$work/$name/expected.bin
    cmp -s "$w/out.pad" "$expected" || problems+=("the box did not receive the image intact from the Windows build")
  fi
  # With the shim wine takes the port's WaitCommEvent calls and starts its
  # wait (wait_for_event) for those it cannot answer at once. Had it refused
  # one, the port would have gone over to waiting by reading, which sets the
  # read time-outs around every wait: set at open and put back at close
  # (and by the Ctrl-C handler) only means it never did.
  if [ -n "$pass" ]; then
    local started timeouts
    started=$(grep -c ':wait_for_event ' "$w/comm.trace")
    timeouts=$(grep -c 'IOCTL_SERIAL_SET_TIMEOUTS' "$w/comm.trace")
    [ "$started" -ge 1 ] && [ "$timeouts" -le 3 ] ||
      problems+=("wine started $started waits and the time-outs were set $timeouts times: the port waited by reading")
  fi
  if ((${#problems[@]})); then
    failed=$((failed + 1))
    echo "FAIL $name$pass"
    printf '  %s\n' "${problems[@]}"
    echo "  boxsim against Windows:"; sed 's/^/    /' "$w/box.log" | tail -5
  else
    passed=$((passed + 1))
    echo "ok   $name$pass"
  fi
}

# A case: name, expected exit code, image (version code as id unless given), boxsim options.
case_() {
  local name=$1 want=$2 id=$3 size=$4
  shift 4
  mkdir -p "$work/$name"
  [ -f "$work/$name/image.pad" ] ||
    "$padtool" sample --id "$id" --size "$size" "$work/$name/image.pad" >/dev/null
  check "$name" "$want" "$@"
}

if ! "$root/scripts/wine-run.sh" cmd /c exit 0 >/dev/null 2>&1; then
  echo "wine-e2e: wine cannot start here; the Windows end-to-end cases are skipped"
  exit 0
fi

# A case whose image is made from a payload: name, expected exit code,
# padtool make options, payload size, boxsim options.
made_case() {
  local name=$1 want=$2 make=$3 size=$4
  shift 4
  mkdir -p "$work/$name"
  if [ ! -f "$work/$name/image.pad" ]; then
    head -c "$size" /dev/urandom | tr '\000-\377' 'a-za-za-za-za-za-za-za-za-za-za-z' >"$work/$name/payload.bin"
    # shellcheck disable=SC2086
    "$padtool" make $make "$work/$name/payload.bin" "$work/$name/image.pad" >/dev/null
  fi
  check "$name" "$want" "$@"
}

# A packet-loader image: a payload with the flash signature at 16384.
loader_case() {
  local name=$1 id=$2
  shift 2
  mkdir -p "$work/$name"
  [ -f "$work/$name/image.pad" ] || make_loader_image "$name" "$id"
  check "$name" 0 "$@"
}

make_loader_image() {
  local name=$1 id=$2
  head -c 30000 /dev/urandom | tr '\000-\377' 'a-za-za-za-za-za-za-za-za-za-za-z' >"$work/$name/payload.bin"
  printf '\000\000\037\070\026\000\040\000' | dd of="$work/$name/payload.bin" bs=1 seek=16384 conv=notrunc 2>/dev/null
  cp "$work/$name/payload.bin" "$work/$name/expected.bin"
  "$padtool" make --type 4 --id "$id" "$work/$name/payload.bin" "$work/$name/image.pad" >/dev/null
}

all_cases() {
  # The main road of every bootloader generation boxsim plays, in both forms
  # of the version line, and the empty bootloader.
  case_ main-21.1 0 0x00150001 20000 --version 21.1
  case_ main-22.0 0 0x00160000 20000 --version 22.0
  case_ main-23.2-hex 0 0x00170002 20000 --version 23.2 --hex
  case_ main-24.3 0 0x00180003 20000 --version 24.3
  case_ main-24.2 0 0x00180002 60000 --version 24.2
  case_ main-24.16 0 0x00180010 20000 --version 24.16
  case_ main-empty-bootloader 0 0x00180002 20000 --version ffff.ffff
  case_ main-12.5 0 0x000C0005 20000 --version 12.5
  case_ naks 0 0x00180002 20000 --version 24.2 --nak-every 3
  # The menu bootloaders: byte-coded, compressed here, type 0x12, the dated
  # Irdeto download; the first generation through the hyper bootloader; the
  # X-modem boxes 5.x; the packet loaders.
  made_case menu-2.0 0 "--header 1 --type 2" 20000 --version 2.0
  TOOL_ARGS=-c made_case menu-4.2-compressed 0 "--type 4 --id 0x40002" 30000 --version 4.2
  made_case menu-4.21 0 "--type 0x12 --id 0x40015" 30000 --version 4.21
  made_case generation1-1.7 0 "--header 1 --type 1" 20000 --version 1.7
  made_case xmodem-5.1 0 "--type 4 --id 0x50001" 20000 --version 5.1
  loader_case loader-12.1 0x000C0001 --version 12.1
  loader_case loader-10.0 0x000A0000 --version 10.0
  # Faults: the box's error line, a hang-up mid-transfer (seen on the read of
  # the answer or on the next write, whichever comes first), Ctrl-C.
  case_ error-line 1 0x00180002 20000 --version 24.2 --error-instead-of finished
  ERR_EITHER="the line was hung up" case_ hang-up 1 0x00180002 60000 --version 24.2 --hangup-after-blocks 5
  INTERRUPT_AFTER="transmitted" case_ ctrl-c 130 0x00180002 200000 --version 24.2 --line-rate 115200
}

all_cases
if [ -f "$modemShim" ]; then
  pass=+modem-lines
  all_cases
else
  failed=$((failed + 1))
  echo "FAIL the WaitCommEvent pass: $modemShim was not built (the Linux build's tests)"
fi

echo "wine-e2e: $passed passed, $failed failed"
[ "$failed" = 0 ]
