#!/usr/bin/env bash
# XMODEM transfer benchmark: the tool against the box simulator, and lrzsz
# sx -> rx as the reference, measured in the same run. See bench/README.md.
#
#   bench/xmodem_bench.sh [BUILD_DIR [RUNS]]   (default: build, 5)
#
# The unpaced runs (a), (b), (b') are repeated RUNS times, interleaved so
# that a busy moment of the machine hits all of them alike; the figures are
# the medians.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-5}
for p in /usr/bin/sx /usr/bin/rx; do
  [ -x "$p" ] || { echo "lrzsz is missing ($p); scripts/setup.sh installs it" >&2; exit 2; }
done
cmake --build "$build" -j2 --target update boxsim padtool xmodem_bench_helper >/dev/null

helper=$build/bench/xmodem_bench_helper
boxsim=$build/tools/boxsim/boxsim
update=$PWD/$build/update
work=$(mktemp -d /tmp/xmodem-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

big=2097152    # unpaced comparison
paced=262144   # at the line rate: about 24 s
"$build/tools/padtool/padtool" sample --type 0x10 --id 0x180002 --size $big "$work/big.pad" >/dev/null
"$build/tools/padtool/padtool" sample --type 0x10 --id 0x180002 --size $paced "$work/paced.pad" >/dev/null

# "key value" lines of a result file.
val() { awk -v k="$2" '$1 == k { print $2 }' "$1"; }
# Median over the rounds of KEY (or KEY1+KEY2) in the files PREFIX.1 .. PREFIX.runs.
median() {
  local prefix=$1; shift
  for n in $(seq "$runs"); do
    awk -v a="$1" -v b="${2:-}" '$1 == a || (b != "" && $1 == b) { s += $2 } END { printf "%.6f\n", s }' "$prefix.$n"
  done | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# Arithmetic on the decimal figures.
calc() { awk "BEGIN { printf \"$1\", $2 }"; }
check() { # file: every status line must say 0
  if awk '$1 ~ /status$/ && $2 != 0 { bad = 1 } END { exit !bad }' "$1"; then
    echo "run failed: $1" >&2; cat "$1" >&2; exit 1
  fi
}

# One round of the unpaced runs; result files get the suffix $1.
unpaced_round() {
  local n=$1
  # (a) The inner run measures the tool alone; the outer one boxsim with
  # its children, so boxsim's own share is the difference.
  "$helper" run --result "$work/a-box.$n" -- \
    "$boxsim" --version 24.2 --quiet --out "$work/a-received.pad" -- \
    "$helper" run --result "$work/a-tool.$n" -- "$update" -p 2 "$work/big.pad" \
    >"$work/a-tool.out" 2>"$work/a-boxsim.err" || { cat "$work/a-boxsim.err" >&2; exit 1; }
  check "$work/a-tool.$n"; check "$work/a-box.$n"
  cmp -s "$work/big.pad" "$work/a-received.pad" || { echo "(a) image differs" >&2; exit 1; }
  rm -f "$work/a-received.pad"

  # (b) sx on the pty slave, rx behind the relay.
  rm -rf "$work/b"; mkdir "$work/b"
  "$helper" rx-link --result "$work/b-sx.$n" --dir "$work/b" --stdio -- \
    sx -X -b -q "$work/big.pad" 2>"$work/b-sx.err" ||
    { cat "$work/b-sx.$n" "$work/b-sx.err" "$work/b/rx.log" >&2; exit 1; }
  cmp -s -n $big "$work/big.pad" "$work/b/received.bin" || { echo "(b) rx received other data" >&2; exit 1; }

  # (b') our sender in sx's place.
  rm -rf "$work/c"; mkdir "$work/c"
  "$helper" rx-link --result "$work/c-ours.$n" --dir "$work/c" -- \
    "$helper" send-file "{tty}" "$work/big.pad" >/dev/null || { cat "$work/c-ours.$n" "$work/c/rx.log" >&2; exit 1; }
  cmp -s -n $big "$work/big.pad" "$work/c/received.bin" || { echo "(b') rx received other data" >&2; exit 1; }
}

echo "== $runs rounds, $big bytes, unpaced pseudo-terminals:"
echo "   (a) update -> boxsim; (b) lrzsz sx -> rx; (b') the tool's sender -> rx over (b)'s link"
for n in $(seq "$runs"); do unpaced_round "$n"; done

# (d) Paced: boxsim at the line rate, without and with a USB adapter's
# 16 ms latency on every reply. boxsim reports the block cycle, the tool's
# answer time and its own lateness; a stall of boxsim's would show there.
paced_run() { # label, extra boxsim options...
  local label=$1; shift
  echo "== ($label) update -> boxsim --line-rate 115200 $*, $paced bytes"
  "$helper" run --result "$work/$label-box" --phase "announced bootloader version" "transfer complete" -- \
    "$boxsim" --version 24.2 --line-rate 115200 "$@" --out "$work/$label-received.pad" -- \
    "$helper" run --result "$work/$label-tool" -- "$update" -p 2 "$work/paced.pad" \
    >/dev/null 2>"$work/$label-boxsim.err" || { cat "$work/$label-boxsim.err" >&2; exit 1; }
  check "$work/$label-tool"; check "$work/$label-box"
  cmp -s "$work/paced.pad" "$work/$label-received.pad" || { echo "($label) image differs" >&2; exit 1; }
}
paced_run d
paced_run d16 --reply-delay 16

a_wall=$(median "$work/a-tool" wall); a_cpu=$(median "$work/a-tool" user sys)
# boxsim's own CPU: the outer measurement less the tool's, per round.
for n in $(seq "$runs"); do
  printf 'box %s\n' "$(calc %.6f "$(val "$work/a-box.$n" user) + $(val "$work/a-box.$n" sys) - $(val "$work/a-tool.$n" user) - $(val "$work/a-tool.$n" sys)")" >"$work/a-own.$n"
done
box_cpu=$(median "$work/a-own" box)
sx_wall=$(median "$work/b-sx" wall); sx_cpu=$(median "$work/b-sx" user sys)
sx_end=$(median "$work/b-sx" rx_wall); sx_rx_cpu=$(median "$work/b-sx" rx_user rx_sys)
c_wall=$(median "$work/c-ours" wall); c_cpu=$(median "$work/c-ours" user sys)
c_end=$(median "$work/c-ours" rx_wall); c_rx_cpu=$(median "$work/c-ours" rx_user rx_sys)
d_wall=$(val "$work/d-tool" wall); d_cpu=$(calc %.6f "$(val "$work/d-tool" user) + $(val "$work/d-tool" sys)")
limit=$(calc %.1f "128 / 132 * 11520")

echo
printf '%-44s %9s %9s %8s\n' "median of $runs ($big bytes unless noted)" "wall s" "CPU s" "CPU/wall"
row() { printf '%-44s %9.3f %9.3f %7.1f%%\n' "$1" "$2" "$3" "$(calc %.3f "100 * $3 / $2")"; }
row "(a) update -> boxsim (the tool)" "$a_wall" "$a_cpu"
printf '%-44s %9s %9.3f\n' "    boxsim itself" "" "$box_cpu"
row "(b) sx -> rx: sx" "$sx_wall" "$sx_cpu"
printf '%-44s %9.3f %9.3f\n' "    rx (wall: until rx ended)" "$sx_end" "$sx_rx_cpu"
row "(b') tool's sender -> rx: sender" "$c_wall" "$c_cpu"
printf '%-44s %9.3f %9.3f\n' "    rx (wall: until rx ended)" "$c_end" "$c_rx_cpu"
row "(d) update -> paced boxsim ($paced bytes)" "$d_wall" "$d_cpu"
echo
printf 'our wall / sx wall (a)/(b):          %.3f   (target <= 1)\n' "$(calc %.6f "$a_wall / $sx_wall")"
printf 'sender to rx ended, (b'"'"')/(b):          %.3f\n' "$(calc %.6f "$c_end / $sx_end")"
printf 'our CPU / our wall (a):              %.1f %%  (target < 10 %%)\n' "$(calc %.3f "100 * $a_cpu / $a_wall")"
printf 'our CPU per block (a), sx per block: %.1f us, %.1f us\n' \
  "$(calc %.3f "1e6 * $a_cpu / ($big / 128)")" "$(calc %.3f "1e6 * $sx_cpu / ($big / 128)")"
# One paced run's figures: payload rate, the block cycle and the stalls
# boxsim saw (cycles over twice their line time), the tool's answer time and
# boxsim's own lateness.
paced_report() { # label, cycle limit in bytes/s
  local label=$1 limit=$2 phase wall rate whole timing
  phase=$(val "$work/$label-box" phase); wall=$(val "$work/$label-tool" wall)
  whole=$(calc %.0f "$paced / $wall")
  if [ -n "$phase" ]; then
    rate=$(calc %.0f "$paced / $phase")
    printf '(%s) paced payload rate: %s bytes/s over the XMODEM phase (%.2f s), %.1f %% of the limit %s bytes/s;\n' \
      "$label" "$rate" "$phase" "$(calc %.3f "100 * $rate / $limit")" "$limit"
  fi
  printf '      whole run %s bytes/s over %.2f s, %.1f %% of the limit\n' "$whole" "$wall" "$(calc %.3f "100 * $whole / $limit")"
  timing=$(sed -n 's/.*line timing: //p' "$work/$label-boxsim.err")
  echo "      cycles: ${timing%%; tool*}"
  timing=${timing#*; }
  echo "      ${timing%%; blocks*}; ${timing#*; }"
  echo "      boxsim itself: $(sed -n "s/.*box's own lateness: //p" "$work/$label-boxsim.err")"
}
echo
paced_report d "$limit"
# With the reply delay every block waits that much longer for its ACK.
paced_report d16 "$(calc %.1f "128 / (133 / 11520 + 0.016)")"
