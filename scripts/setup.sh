#!/usr/bin/env bash
# Installs what the build and the tests need on Debian (as root, or with sudo).
set -euo pipefail
packages=(cmake make g++ libbz2-dev libgtest-dev libgmock-dev lrzsz
          # boxsim on a "serial device": two pseudo-terminals joined by socat.
          socat
          # The fuzz targets: clang with libFuzzer.
          clang libclang-rt-14-dev
          # The Windows build: cross compiler, GoogleTest's sources, the
          # tools that unpack Debian's bzip2 sources, wine for its tests.
          g++-mingw-w64-x86-64 googletest dpkg-dev wine64
          # The manual pages' checks; the packages' checks (CPack writes
          # the zip itself, unzip lists and unpacks it).
          groff-base man-db lintian unzip
          # The driver lab (tests/vm): QEMU, the guest's kernel with its
          # modules, a static busybox, cpio for the guest's initramfs.
          qemu-system-x86 linux-image-amd64 busybox-static cpio)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
