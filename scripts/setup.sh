#!/usr/bin/env bash
# Installs what the build and the tests need on Debian (as root, or with sudo).
set -euo pipefail
packages=(cmake make g++ libbz2-dev libgtest-dev libgmock-dev lrzsz clang libclang-rt-14-dev)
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
