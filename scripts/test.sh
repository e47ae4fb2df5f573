#!/usr/bin/env bash
# Builds padload twice for Linux (normal, and with AddressSanitizer +
# UndefinedBehaviorSanitizer) and runs the whole test suite in both builds
# (the driver lab, tests/vm, in the normal build only: it links statically);
# then cross-builds it for Windows and runs the Windows build's unit tests
# and its end-to-end cases against boxsim under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh tests
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPADLOAD_TESTS=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs" -LE lab
# The driver lab (tests/vm) after the unit and end-to-end tests: the tool in
# a virtual machine on the kernel's serial drivers. A machine that cannot
# run it fails here with the reason; its table of cases is printed either way.
labStatus=0
ctest --test-dir build --output-on-failure --no-tests=error -L lab || labStatus=$?
cat build/tests/vm/lab/summary 2>/dev/null || true
((labStatus == 0))

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DPADLOAD_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

# Windows: bzip2 and SQLite from Debian's sources, then the cross build.
scripts/win-deps.sh build-win
cmake -S . -B build-win --toolchain cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-win -j"$jobs"
if WINEPREFIX="$PWD/build-win/wine" scripts/wine-run.sh cmd /c exit 0 >/dev/null 2>&1; then
  ctest --test-dir build-win --output-on-failure -j"$jobs"
  scripts/wine-e2e.sh build build-win
  scripts/wine-station-e2e.sh build build-win
else
  echo "test.sh: wine cannot start on this machine: the Windows build was built but its tests are skipped"
fi
