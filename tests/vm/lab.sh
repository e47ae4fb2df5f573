#!/usr/bin/env bash
# The driver lab: update and padtool in a virtual machine (QEMU, software
# emulation) on Debian's kernel, through its real serial drivers: the 16550
# at /dev/ttySn (driver 8250) and QEMU's FTDI adapter at /dev/ttyUSBn
# (ftdi_sio over usbserial and xHCI). Each guest port is joined through a
# QEMU serial chardev to a pseudo-terminal where a boxsim waits, which so
# sees the line speed the guest's driver sets.
#
#   lab.sh --build BUILD --work DIR --static DIR [--only CASE[,CASE...]]
#          [--limit SECONDS] [--verbose]
#
# --limit bounds each run of the tool in the guest (default 120 s);
# --verbose keeps boxsim's progress lines.
#
# Every case runs once on each driver. One guest boots for up to three
# cases (the 16550s ttyS1 to ttyS3; ttyS0 is the guest's console), each
# case with a port and a boxsim of its own per driver, so that a box that
# hangs its line up leaves the others alone. Results go to DIR/boot-N/:
# per run CASE-DRIVER.console (the tool's output), .boxsim (boxsim's
# standard error), .out (the image boxsim received); DIR/summary the table.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build="" work="" static="" only="" limit=120 verbose=0
while (($#)); do
  case $1 in
    --build) build=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --static) static=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --limit) limit=$2; shift 2 ;;
    --verbose) verbose=1; shift ;;
    *) echo "lab: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$build" ] && [ -n "$work" ] && [ -n "$static" ] || { echo "usage: lab.sh --build BUILD --work DIR --static DIR [--only CASES]" >&2; exit 2; }

# A machine that cannot run the lab fails it, saying why: never a silent pass.
cannot() { echo "lab: cannot run the driver lab on this machine: $*" >&2; exit 1; }
qemu=$(command -v qemu-system-x86_64) || cannot "no qemu-system-x86_64 (package qemu-system-x86; scripts/setup.sh installs it)"
boxsim=$build/tools/boxsim/boxsim
padtool=$build/tools/padtool/padtool
shim=$build/tests/libpty_modem_shim.so
hyper=$build/generated/hyper_standin.bin
for f in "$boxsim" "$padtool" "$shim" "$hyper"; do [ -e "$f" ] || cannot "$f is not built"; done

start=$(date +%s.%N)
rm -rf "$work"
mkdir -p "$work/guest" "$work/img"
"$here/make-guest.sh" "$work/guest" "$static" || cannot "the guest could not be made"

# The images, one per bootloader, as padtool makes them for it.
for v in 24.2 4.2 1.9 12.1 5.1; do
  "$padtool" sample --for "$v" "$work/img/$v.pad" >/dev/null || { echo "lab: padtool sample --for $v failed" >&2; exit 1; }
done
"$padtool" sample --for 24.2 --size 262144 "$work/img/24.2-256k.pad" >/dev/null || exit 1
cp "$hyper" "$work/img/hyper.bin"

# The cases: name | boxsim's options | how the guest runs the tool (see
# guest-functions.sh; "A/B" is A on the 16550, B on the FTDI port) | the
# tool's arguments (images under /lab/img) | what passes:
#   ok         the tool exits 0 and boxsim took the image intact
#   exclusive  the first run succeeds, the second update on the device is
#              refused
#   interrupt  the tool ends on SIGINT (130) and the port's settings are
#              as they were before it ran
#   hangup     on the 16550 the line falls silent (QEMU's 16550 shows no
#              hang-up, and the tool runs the line with CLOCAL as it must):
#              the tool keeps trying until Ctrl-C; on the FTDI port QEMU
#              unplugs the adapter, and the tool ends by itself with the
#              reason
# On the FTDI port the plain generation-12 update also reads the adapter's
# latency timer (kind latency).
cases=(
  "g12|--version 24.2|plain|/lab/img/24.2.pad|ok"
  "menu|--version 4.2|plain|-c /lab/img/4.2.pad|ok"
  "gen1|--version 1.9|plain|/lab/img/1.9.pad|ok"
  "packet|--version 12.1|plain|/lab/img/12.1.pad|ok"
  "x5|--version 5.1|plain|/lab/img/5.1.pad|ok"
  "exclusive|--version 24.2|exclusive|/lab/img/24.2.pad|exclusive"
  "interrupt|--version 24.2|interrupt|/lab/img/24.2.pad|interrupt"
  "hangup|--version 24.2 --hangup-after-blocks 200|silence/plain|/lab/img/24.2.pad|hangup"
)
# Only on request (--only timing): a 256 KiB generation-12 update with the
# box paced at 115,200 bit/s, whose time is set against the bytes' line time.
# Software emulation is no measure of hardware: a report, not a test of time.
onRequest=(
  "timing|--version 24.2 --line-rate 115200|plain|/lab/img/24.2-256k.pad|ok"
)
if [ -n "$only" ]; then
  chosen=()
  for c in "${cases[@]}" "${onRequest[@]}"; do [[ ",$only," == *",${c%%|*},"* ]] && chosen+=("$c"); done
  cases=("${chosen[@]}")
fi

# QEMU's serial chardev puts the guest's speed and parity (PARENB) on its
# host tty, but clears CRTSCTS; a pseudo-terminal drops PARENB. The shim
# preloaded into QEMU turns PARENB into INPCK, which the pseudo-terminal
# keeps and boxsim reads; CTS flow cannot be seen at all, so boxsim takes the
# box's own and says so. A pseudo-terminal has no modem lines either, so
# QEMU would read the 16550's CTS and carrier as down (and the 8250 driver
# would hold every byte of a CTS-flow line): the shim answers for them as a
# line with CTS, DSR and carrier up.
boxOptions=(--hidden-settings cts --timeout $((limit * 3 / 2 + 200)))
((verbose)) || boxOptions+=(--quiet)

declare -A result detail
failed=0

run_boot() {
  local boot=$1; shift
  local dir=$work/boot-$boot
  mkdir -p "$dir/root/lab"
  cp -r "$work/img" "$dir/root/lab/img"
  local serialPorts=() usbPorts=() boxes=() slot=0 c name box kind args driver
  local script=$dir/root/lab/cases.sh
  printf 'export PADLOAD_HYPER_IMAGE=/lab/img/hyper.bin LAB_LIMIT=%s\n' "$limit" >"$script"
  for c in "$@"; do
    IFS='|' read -r name box kind args _ <<<"$c"
    for driver in 8250 ftdi; do
      local link=$dir/$name-$driver.tty
      # The timing case keeps boxsim's line timing report.
      local options=() o
      for o in "${boxOptions[@]}"; do [ "$name" = timing ] && [ "$o" = --quiet ] || options+=("$o"); done
      # shellcheck disable=SC2086
      "$boxsim" --link "$link" --out "$dir/$name-$driver.out" "${options[@]}" $box \
        >"$dir/$name-$driver.boxsim.stdout" 2>"$dir/$name-$driver.boxsim" &
      boxes+=("$!")
      local i=0
      while [ ! -e "$link" ] && ((i < 400)); do sleep 0.05; i=$((i + 1)); done
      [ -e "$link" ] || { echo "lab: boxsim for $name-$driver did not start" >&2; cat "$dir/$name-$driver.boxsim" >&2; }
    done
    slot=$((slot + 1))
    serialPorts+=(-chardev "serial,id=s$slot,path=$dir/$name-8250.tty" -serial "chardev:s$slot")
    usbPorts+=(-chardev "serial,id=u$slot,path=$dir/$name-ftdi.tty" -device "usb-serial,chardev=u$slot")
    local kind8250=${kind%/*} kindFtdi=${kind#*/}
    [ "$name" = g12 ] && kindFtdi=latency
    echo "lab_update $name-8250 /dev/ttyS$slot $kind8250 $args" >>"$script.8250"
    echo "lab_update $name-ftdi /dev/ttyUSB$((slot - 1)) $kindFtdi $args" >>"$script.ftdi"
  done
  cat "$script.8250" "$script.ftdi" >>"$script"
  rm -f "$script.8250" "$script.ftdi"
  ((boot == 1)) && echo "lab_ports ports" >>"$script"
  echo "$slot" >"$dir/root/lab/usb-ports"
  cat "$work/guest/base.cpio" >"$dir/initramfs.cpio"
  (cd "$dir/root" && find . | LC_ALL=C sort | cpio --quiet -o -H newc -R 0:0) >>"$dir/initramfs.cpio"

  local t0 t1 rc
  t0=$(date +%s.%N)
  LD_PRELOAD=$shim PADLOAD_SHIM_PARITY_AS_INPCK=1 timeout 900 "$qemu" -accel tcg -m 256 -nographic -no-reboot \
    -kernel "$work/guest/vmlinuz" -initrd "$dir/initramfs.cpio" \
    -append "console=ttyS0 quiet panic=-1" \
    -serial mon:stdio "${serialPorts[@]}" -device qemu-xhci "${usbPorts[@]}" \
    </dev/null >"$dir/console.log" 2>"$dir/qemu.err"
  rc=$?
  t1=$(date +%s.%N)
  local names=("${@%%|*}")
  echo "lab: boot $boot (${names[*]}): QEMU ran $(awk "BEGIN { printf \"%.1f\", $t1 - $t0 }") s, exit $rc" >>"$work/timing"
  # Once QEMU has let go of the ports each boxsim gives its verdict.
  local pid
  for pid in "${boxes[@]}"; do
    local i=0
    while kill -0 "$pid" 2>/dev/null && ((i < 300)); do sleep 0.1; i=$((i + 1)); done
    kill "$pid" 2>/dev/null
  done
  wait
  grep -aq '@@lab booted' "$dir/console.log" ||
    cannot "the guest did not boot (QEMU exit $rc; see $dir/console.log and $dir/qemu.err)"
  # The console, cut into each run's output.
  tr -d '\r' <"$dir/console.log" | awk -v dir="$dir" '
    { sub(/^.*@@lab /, "@@lab ") }
    /^@@lab begin / { name = $3; began = $4; file = dir "/" name ".console"; printf "" > file; next }
    /^@@lab end / { split($4, kv, "="); print kv[2] > (dir "/" $3 ".rc"); printf "%.1f\n", $5 - began > (dir "/" $3 ".seconds"); name = ""; next }
    /^@@lab info / { line = $0; sub(/^@@lab info [^ ]+ /, "", line); print line >> (dir "/" $3 ".info"); next }
    name != "" { print >> file }'
}

# Reads KEY from a run's info lines.
info() { sed -n "s/^$2=//p" "$1.info" 2>/dev/null | head -1; }

judge() {
  local dir=$1 run=$2 expect=$3
  local rc box
  rc=$(cat "$dir/$run.rc" 2>/dev/null || echo none)
  box=$(grep -c 'image received intact\|received intact' "$dir/$run.boxsim" 2>/dev/null)
  local why=""
  case $expect in
    ok)
      [ "$rc" = 0 ] || why="tool exit $rc"
      ((box > 0)) || why="$why; boxsim: $(grep -m1 'box 1: ' "$dir/$run.boxsim" | tail -1)"
      ;;
    hangup)
      if [[ $run == *-8250 ]]; then
        grep -q 'still trying' "$dir/$run.console" || why="the tool did not report the silent line"
        [ "$rc" = 130 ] || why="$why; tool exit $rc after Ctrl-C, not 130"
      else
        case $rc in
          0 | 130 | 143 | none) why="tool exit $rc (143: still running at the guest's limit)" ;;
        esac
        grep -q 'hung up' "$dir/$run.console" || why="$why; no reason given for the hang-up"
      fi
      ;;
    interrupt)
      [ "$rc" = 130 ] || why="tool exit $rc, not 130 (SIGINT)"
      [ "$(info "$dir/$run" settings_restored)" = yes ] || why="$why; port settings not restored"
      ;;
    exclusive)
      [ "$rc" = 0 ] || why="first run's exit $rc"
      local second
      second=$(info "$dir/$run" second_rc)
      [ -n "$second" ] && [ "$second" != 0 ] || why="$why; second update on the device: exit ${second:-none}"
      ;;
  esac
  if [[ $run == g12-ftdi ]]; then
    local before during after
    before=$(info "$dir/$run" latency_before)
    during=$(info "$dir/$run" latency_during)
    after=$(info "$dir/$run" latency_after)
    [ "$during" = "1," ] || why="$why; latency timer during the run: ${during:-not read}"
    [ -n "$before" ] && [ "$before" = "$after" ] || why="$why; latency timer ${before:-?} before, ${after:-?} after"
    detail[$run]="latency timer $before/$during/$after"
  fi
  local took
  took=$(cat "$dir/$run.seconds" 2>/dev/null || echo "?")
  if [[ $run == timing-* ]]; then
    # 2048 blocks of 133 bytes and their ACKs, 10 bits a byte at 115,200 bit/s.
    local line
    line=$(awk 'BEGIN { printf "%.1f", 2048 * 134 * 10 / 115200 }')
    detail[$run]="$took s for 256 KiB against $line s on the line (ratio $(awk "BEGIN { printf \"%.2f\", $took / $line }")); $(grep -m1 -o 'line timing: .*' "$dir/$run.boxsim")"
  fi
  if [ -z "$why" ]; then
    result[$run]="pass ${took} s"
  else
    result[$run]="FAIL ${took} s: ${why#; }"
    failed=$((failed + 1))
  fi
}

# Three cases to a boot.
boot=0
for ((i = 0; i < ${#cases[@]}; i += 3)); do
  boot=$((boot + 1))
  run_boot "$boot" "${cases[@]:i:3}"
  for c in "${cases[@]:i:3}"; do
    IFS='|' read -r name _ _ _ expect <<<"$c"
    for driver in 8250 ftdi; do judge "$work/boot-$boot" "$name-$driver" "$expect"; done
  done
done

# padtool ports in the first guest: the adapter with driver, USB identity and
# latency timer, the 16550 with its driver.
ports=$work/boot-1/ports.console
portsResult=pass
if [ -f "$ports" ]; then
  grep -q '^/dev/ttyUSB0' "$ports" && grep -A6 '^/dev/ttyUSB0' "$ports" | grep -q 'driver *ftdi_sio' &&
    grep -A6 '^/dev/ttyUSB0' "$ports" | grep -q 'usb *0403:6001' &&
    grep -A6 '^/dev/ttyUSB0' "$ports" | grep -q 'latency *[0-9]' || portsResult="FAIL: the FTDI adapter's entry"
  grep -A6 '^/dev/ttyS1$' "$ports" | grep -q 'driver *serial' || portsResult="FAIL: the 16550's entry"
  [ "$portsResult" = pass ] || failed=$((failed + 1))
fi

end=$(date +%s.%N)
{
  printf '%-10s %-45s %s\n' case "8250 (guest time)" "ftdi (guest time)"
  for c in "${cases[@]}"; do
    name=${c%%|*}
    printf '%-10s %-45s %s\n' "$name" "${result[$name-8250]:-not run}" "${result[$name-ftdi]:-not run}"
  done
  [ -f "$ports" ] && echo "padtool ports: $portsResult"
  for k in "${!detail[@]}"; do echo "$k: ${detail[$k]}"; done
  cat "$work/timing"
  echo "lab: wall time $(awk "BEGIN { printf \"%.1f\", $end - $start }") s"
} | tee "$work/summary"
if ((failed)); then
  echo "lab: $failed failed (runs' output in $work/boot-*/)"
  exit 1
fi
