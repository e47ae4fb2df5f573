#!/usr/bin/env bash
# Builds padload and runs a complete simulated update: boxsim plays a box
# whose bootloader reports 24.2 on a pseudo-terminal, and `update -p 2`
# sends it a sample image made by padtool. No hardware needed.
set -euo pipefail
cd "$(dirname "$0")/.."
# Only what the demo runs: the tool, the box simulator, padtool and the
# hyper bootloader's stand-in (scripts/test.sh installs and builds the rest).
scripts/setup.sh demo
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPADLOAD_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target update boxsim padtool hyper_standin_file >/dev/null

mkdir -p out
# The box simulator's first-generation boxes (--version 1.4 to 1.9) take
# the build's stand-in for the hyper bootloader; the tool is told where it is.
export PADLOAD_HYPER_IMAGE=$PWD/build/generated/hyper_standin.bin
build/tools/padtool/padtool sample --type 0x10 --id 0x180002 --size 65536 out/sample.pad >/dev/null
echo "== sample image =="
build/tools/padtool/padtool show out/sample.pad
echo
echo "== boxsim --version 24.2 --line-rate 115200 -- update -p 2 out/sample.pad =="
build/tools/boxsim/boxsim --version 24.2 --line-rate 115200 --out out/received.pad \
  -- build/update -p 2 out/sample.pad
echo
cmp out/sample.pad out/received.pad && echo "The box received the image byte for byte (out/received.pad)."
