#!/usr/bin/env bash
# Builds libbz2 for Windows (mingw-w64) from Debian's source package into
# BUILD_DIR/win-deps/{include,lib}, where the cross toolchain looks for it.
# The source package is fetched with a deb-src entry that exists only for
# this run (a private apt list directory under BUILD_DIR); nothing on the
# system's apt configuration changes. Does nothing when the library is there.
#   scripts/win-bzip2.sh BUILD_DIR
set -euo pipefail
build=$(realpath -m "${1:?usage: win-bzip2.sh BUILD_DIR}")
prefix=$build/win-deps
[ -f "$prefix/lib/libbz2.a" ] && [ -f "$prefix/include/bzlib.h" ] && exit 0

cc=x86_64-w64-mingw32-gcc-posix
ar=x86_64-w64-mingw32-ar
command -v "$cc" >/dev/null || { echo "win-bzip2.sh: $cc not found (package g++-mingw-w64-x86-64)" >&2; exit 1; }
command -v dpkg-source >/dev/null || { echo "win-bzip2.sh: dpkg-source not found (package dpkg-dev)" >&2; exit 1; }

work=$build/win-deps-src
rm -rf "$work"
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/src"

# Source packages of the Debian release this system runs.
suites=$(. /etc/os-release && echo "$VERSION_CODENAME")
cat >"$work/apt/sources.list" <<LIST
deb-src http://deb.debian.org/debian $suites main
LIST
apt_opts=(-o "Dir::Etc::SourceList=$work/apt/sources.list" -o "Dir::Etc::SourceParts=/nonexistent"
          -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache"
          -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root")
apt-get "${apt_opts[@]}" -qq update
(cd "$work/src" && apt-get "${apt_opts[@]}" -qq source bzip2 >/dev/null)
srcdir=$(find "$work/src" -maxdepth 1 -mindepth 1 -type d -name 'bzip2-*' | head -1)
[ -n "$srcdir" ] || { echo "win-bzip2.sh: no bzip2 source tree after apt-get source" >&2; exit 1; }

# The library part of bzip2, as its own makefile builds libbz2.a.
mkdir -p "$work/obj" "$prefix/lib" "$prefix/include"
objects=()
for f in blocksort huffman crctable randtable compress decompress bzlib; do
  "$cc" -O2 -D_FILE_OFFSET_BITS=64 -c "$srcdir/$f.c" -o "$work/obj/$f.o"
  objects+=("$work/obj/$f.o")
done
"$ar" rcs "$prefix/lib/libbz2.a" "${objects[@]}"
cp "$srcdir/bzlib.h" "$prefix/include/"
echo "win-bzip2.sh: built $prefix/lib/libbz2.a from $(basename "$srcdir")"
