#!/usr/bin/env bash
# Installs, on Debian (as root, or with sudo), what one purpose needs and
# nothing more:
#
#   scripts/setup.sh demo       the programs and the demo: compiler, cmake, libbz2
#   scripts/setup.sh tests      the demo's, plus GoogleTest, lrzsz, socat, the
#                               manual pages' checks and everything the test
#                               suite runs (Windows build, wine, driver lab)
#   scripts/setup.sh windows    the cross build for Windows and wine
#   scripts/setup.sh fuzz       clang with libFuzzer
#   scripts/setup.sh package    the packages' checks
#   scripts/setup.sh lab        the driver lab: QEMU, a kernel, busybox
#   scripts/setup.sh            everything (the same as naming every purpose)
#
# Purposes may be combined: scripts/setup.sh demo fuzz.
set -euo pipefail

# padstation's record: SQLite and libpq. Its page (an embedded HTTP
# server: maintained, packaged, thread-per-connection with time-outs and
# limits it lets us set) and its MQTT output (libmosquitto).
demo=(cmake make g++ libbz2-dev libsqlite3-dev libpq-dev pkg-config libcpp-httplib-dev libmosquitto-dev)
# The unit and end-to-end tests; boxsim on a "serial device" (two
# pseudo-terminals joined by socat); the manual pages' checks.
# The record's tests: sqlite3 reads the station's file, a PostgreSQL
# server of their own (never the system's cluster) takes the line's rows.
# padstation's outputs against real servers and clients: a broker and its
# command-line client (MQTT), a headless browser with its driver (the page).
tests=(libgtest-dev libgmock-dev lrzsz socat groff-base man-db sqlite3 postgresql mosquitto mosquitto-clients chromium
       chromium-driver python3-selenium)
# The Windows build: cross compiler, GoogleTest's sources, the tools that
# unpack Debian's bzip2 and SQLite sources, tclsh that joins SQLite's
# sources into one file, wine for its tests.
windows=(g++-mingw-w64-x86-64 googletest dpkg-dev tcl wine64)
fuzz=(clang libclang-rt-14-dev)
# The packages' checks (CPack writes the zip itself, unzip lists and
# unpacks it).
package=(lintian unzip dpkg-dev)
# The driver lab (tests/vm): QEMU, the guest's kernel with its modules, a
# static busybox, cpio for the guest's initramfs.
lab=(qemu-system-x86 linux-image-amd64 busybox-static cpio)

purposes=("$@")
((${#purposes[@]})) || purposes=(all)
packages=()
for purpose in "${purposes[@]}"; do
  case $purpose in
    demo) packages+=("${demo[@]}") ;;
    # scripts/test.sh runs the Windows build's tests as well.
    tests) packages+=("${demo[@]}" "${tests[@]}" "${windows[@]}" "${lab[@]}") ;;
    windows) packages+=("${demo[@]}" "${windows[@]}") ;;
    fuzz) packages+=("${demo[@]}" "${fuzz[@]}") ;;
    package) packages+=("${demo[@]}" "${package[@]}") ;;
    lab) packages+=("${demo[@]}" "${lab[@]}") ;;
    all) packages+=("${demo[@]}" "${tests[@]}" "${windows[@]}" "${fuzz[@]}" "${package[@]}" "${lab[@]}") ;;
    *) echo "setup.sh: unknown purpose '$purpose' (demo, tests, windows, fuzz, package, lab)" >&2; exit 2 ;;
  esac
done

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
