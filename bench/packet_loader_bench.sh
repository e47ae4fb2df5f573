#!/usr/bin/env bash
# Packet loader benchmark: the tool against boxsim's packet loaders at the
# line rate, and the tool's compression against bzip2 at the same settings
# (block size 100k, -1), measured in the same run. See bench/README.md.
#
#   bench/packet_loader_bench.sh [BUILD_DIR [RATE]]   (default: build, 115200)
#
# Transfer: a 10.0 box takes the image as it is, so the bytes on the line
# are the payload; the box reports the time from the first packet's first
# byte to the tool having the last answer, against 253/257 of the line's
# byte rate (target >= 0.97). The image asks for even parity, so the tool
# runs the line with it. Once without and once with a 16 ms reply delay
# (a USB adapter's latency timer).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rate=${2:-115200}
command -v bzip2 >/dev/null || { echo "bzip2 is missing" >&2; exit 2; }
cmake --build "$build" -j2 --target update boxsim padtool packet_bench_helper >/dev/null

boxsim=$build/tools/boxsim/boxsim
padtool=$build/tools/padtool/padtool
helper=$build/bench/packet_bench_helper
update=$PWD/$build/update
work=$(mktemp -d /tmp/packet-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Payloads with the flash signature at 16,384: 128 KiB of text-like bytes
# for the transfer (about 12 s at 115200), 2 MiB for the compression.
mkpayload() { # size file
  python3 - "$1" "$2" <<'PY'
import random, sys
size, path = int(sys.argv[1]), sys.argv[2]
rnd = random.Random(7)
words = [bytes(rnd.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9))) for _ in range(400)]
out = bytearray()
while len(out) < size:
    out += rnd.choice(words) + (b" " if rnd.random() < 0.9 else bytes([rnd.randrange(256)]))
out = out[:size]
out[0x4000:0x4008] = bytes([0, 0, 0x1F, 0x38, 0x16, 0, 0x20, 0])
open(path, "wb").write(out)
PY
}
mkpayload 131072 "$work/line.bin"
mkpayload 2097152 "$work/big.bin"
"$padtool" make --type 4 --id 0xA0000 "$work/line.bin" "$work/line.pad" >/dev/null

echo "packet loader at $rate bit/s (even parity), 131072 payload bytes on the line"
for delay in 0 16; do
  "$boxsim" --version 10.0 --line-rate "$rate" --reply-delay "$delay" --out "$work/out.bin" -- \
    "$update" -p 1 "$work/line.pad" >"$work/tool.out" 2>"$work/box.err" || { cat "$work/box.err" >&2; exit 1; }
  cmp -s "$work/out.bin" "$work/line.bin" || { echo "image differs" >&2; exit 1; }
  timing=$(sed -n 's/.*packet timing: //p' "$work/box.err")
  # A packet cannot leave before the answer to the one before it: with the
  # delay, 257 bytes on the line cost 257 + 1 byte times and the delay.
  limit=$(awk -v r="$rate" -v d="$delay" 'BEGIN { b = 10 / r; printf "%.4f", 257 * b / (258 * b + d / 1000) }')
  ratio=$(sed -n 's/.*, \([0-9.]*\) of 253\/257 of the line/\1/p' <<<"$timing")
  printf "  reply delay %2s ms: %s\n" "$delay" "$timing"
  printf "                     stop-and-wait limit %s, reached %s of it\n" "$limit" \
    "$(awk -v a="$ratio" -v l="$limit" 'BEGIN { printf "%.4f", a / l }')"
done

echo "compression of the $(( 2097152 - 16384 )) bytes behind the lead (best of 3)"
"$helper" "$work/big.bin" 3 >"$work/tool.txt"
tail -c +16385 "$work/big.bin" >"$work/tail.bin"
best=""
for n in 1 2 3; do
  start=$(date +%s.%N)
  bzip2 -1 -c "$work/tail.bin" >"$work/tail.bz2"
  end=$(date +%s.%N)
  t=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }')
  best=$(awk -v a="$best" -v b="$t" 'BEGIN { print (a == "" || b < a) ? b : a }')
done
awk -v bz="$best" -v bzlen="$(stat -c %s "$work/tail.bz2")" '
  $1 == "tool_wall" { w = $2 } $1 == "tool_cpu" { c = $2 } $1 == "stream_bytes" { s = $2 }
  END {
    printf "  tool:  %.3f s wall, %.3f s CPU, stream %d bytes\n", w, c, s
    printf "  bzip2: %.3f s wall (process), stream %d bytes\n", bz, bzlen
    printf "  tool / bzip2 wall: %.2f\n", w / bz
  }' "$work/tool.txt"
