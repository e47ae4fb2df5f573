#!/usr/bin/env bash
# Menu bootloader benchmark: the tool's block streams against boxsim paced
# at 115200 bit/s, and its compression against bzip2 -1 on the same file,
# measured in the same run. See bench/README.md.
#
#   bench/menu_bench.sh [BUILD_DIR [RUNS]]   (default: build, 5)
#
# RUNS rounds of the compression comparison (medians). The paced runs take
# about five minutes, most of it the 1.8 MB image sent uncompressed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-5}
command -v bzip2 >/dev/null || { echo "bzip2 is missing" >&2; exit 2; }
cmake --build "$build" -j2 --target update boxsim padtool xmodem_bench_helper >/dev/null

helper=$build/bench/xmodem_bench_helper
boxsim=$build/tools/boxsim/boxsim
padtool=$build/tools/padtool/padtool
update=$PWD/$build/update
work=$(mktemp -d /tmp/menu-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

rate=115200
line_bps=$((rate / 10))   # bytes per second on the line
small=131072              # payload for the utilisation runs
big=1800000               # payload for the end-to-end comparison

# Firmware-like payloads: the machine code of the programs just built.
fill() { # size out
  : >"$2.src"
  while [ "$(stat -c %s "$2.src")" -lt "$1" ]; do
    cat "$build/update" "$boxsim" "$padtool" >>"$2.src"
  done
  head -c "$1" "$2.src" >"$2"
  rm "$2.src"
}
fill $small "$work/small.bin"
fill $big "$work/big.bin"
"$padtool" make --header 1 --type 2 "$work/small.bin" "$work/small-g2.pad"
"$padtool" make --header 1 --type 2 "$work/big.bin" "$work/big-g2.pad"
"$padtool" make --type 4 --id 0x40002 "$work/small.bin" "$work/small-t4.pad"
# The plain stream: a random payload, already compressed, so that the line
# carries about as many bytes as the file holds.
head -c $small /dev/urandom >"$work/random.bin"
"$padtool" make --type 4 --id 0x40002 "$work/random.bin" "$work/random-t4.pad"
"$padtool" compress "$work/random-t4.pad" "$work/random-t4.bz.pad"

val() { awk -v k="$2" '$1 == k { print $2 }' "$1"; }
calc() { awk "BEGIN { printf \"$1\", $2 }"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
check() { # result file of a run: its status must be 0
  [ "$(val "$1" status)" = 0 ] || { echo "run failed: $1" >&2; cat "$1" "${1%.res}.err" >&2 2>/dev/null; exit 1; }
}

# One paced update: boxsim at the line rate, the tool measured alone.
paced() { # label version image tool-options...
  local label=$1 version=$2 image=$3; shift 3
  "$boxsim" --version "$version" --line-rate $rate --out "$work/$label-received.pad" -- \
    "$helper" run --result "$work/$label.res" -- "$update" -p 2 "$@" "$image" \
    >/dev/null 2>"$work/$label.err" || { cat "$work/$label.err" >&2; exit 1; }
  check "$work/$label.res"
}
# Bytes on the line and their time, from boxsim's stream line.
stream_bytes() { sed -n 's/.*stream: \([0-9]*\) bytes on the line in \([0-9.]*\) s.*/\1/p' "$work/$1.err"; }
stream_secs() { sed -n 's/.*stream: \([0-9]*\) bytes on the line in \([0-9.]*\) s.*/\2/p' "$work/$1.err"; }
cpu() { calc %.6f "$(val "$work/$1.res" user) + $(val "$work/$1.res" sys)"; }

echo "== paced at $rate bit/s: plain stream (4.2, -2), byte-coded stream (2.0), $small-byte payloads"
paced plain 4.2 "$work/random-t4.bz.pad" -2
cmp -s "$work/random-t4.pad" "$work/plain-received.pad" || { echo "(plain) image differs" >&2; exit 1; }
paced coded 2.0 "$work/small-g2.pad"
cmp -s "$work/small-g2.pad" "$work/coded-received.pad" || { echo "(coded) image differs" >&2; exit 1; }

echo "== paced at $rate bit/s: $big-byte payload to 2.0, byte-coded and compressed (-c)"
paced big-coded 2.0 "$work/big-g2.pad"
paced big-comp 2.0 "$work/big-g2.pad" -c
for l in big-coded big-comp; do
  cmp -s "$work/big-g2.pad" "$work/$l-received.pad" || { echo "($l) image differs" >&2; exit 1; }
done

echo "== $runs rounds unpaced: the tool's compression (update -c to 2.0) against bzip2 -1, same file"
for n in $(seq "$runs"); do
  # From "Compressing file ..." to the first progress figure: compression,
  # the box's trial and the first block's write.
  "$helper" run --result "$work/comp.$n" --phase "Compressing file" "transfered" -- \
    "$boxsim" --version 2.0 --quiet --out "$work/comp-received.pad" -- "$update" -p 2 -c "$work/big-g2.pad" \
    >/dev/null 2>"$work/comp.err" || { cat "$work/comp.err" >&2; exit 1; }
  val "$work/comp.$n" phase >>"$work/comp-phase"
  "$helper" run --result "$work/bz.$n" -- sh -c "bzip2 -1 -c '$work/big-g2.pad' >'$work/big.bz2'"
  val "$work/bz.$n" wall >>"$work/bz-wall"
done
comp=$(median <"$work/comp-phase")
bz=$(median <"$work/bz-wall")

echo
printf '%-52s %10s %10s %9s %9s\n' "run" "bytes" "line s" "tool s" "tool CPU"
row() { # label run
  local b s w c
  b=$(stream_bytes "$2"); s=$(stream_secs "$2"); w=$(val "$work/$2.res" wall); c=$(cpu "$2")
  printf '%-52s %10s %10.3f %9.3f %8.2f%%\n' "$1" "$b" "$s" "$w" "$(calc %.3f "100 * $c / $w")"
}
row "plain stream, 4.2 -2 ($small-byte payload)" plain
row "byte-coded stream, 2.0 ($small-byte payload)" coded
row "1.8 MB byte-coded, 2.0 (uncompressed)" big-coded
row "1.8 MB compressed by the tool, 2.0 -c" big-comp
echo
util() { calc %.4f "$(stream_bytes "$1") / ($line_bps * $(stream_secs "$1"))"; }
printf 'line utilisation, plain stream:          %s   (target >= 0.97)\n' "$(util plain)"
printf 'line utilisation, byte-coded stream:     %s   (target >= 0.97)\n' "$(util coded)"
printf 'end to end, 1.8 MB compressed/uncompressed: %.1f s / %.1f s = %.3f\n' \
  "$(val "$work/big-comp.res" wall)" "$(val "$work/big-coded.res" wall)" \
  "$(calc %.4f "$(val "$work/big-comp.res" wall) / $(val "$work/big-coded.res" wall)")"
printf 'compression, median of %s: tool %.3f s, bzip2 -1 %.3f s, ratio %.3f   (target <= 1)\n' \
  "$runs" "$comp" "$bz" "$(calc %.4f "$comp / $bz")"
worst=0
for l in plain coded big-coded big-comp; do
  worst=$(calc %.4f "($(cpu $l) / $(val "$work/$l.res" wall) > $worst) ? $(cpu $l) / $(val "$work/$l.res" wall) : $worst")
done
printf 'tool CPU share while paced, worst run:   %.2f %%   (target < 2 %%)\n' "$(calc %.3f "100 * $worst")"
