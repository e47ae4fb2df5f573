#!/usr/bin/env bash
# Builds the libraries the Windows build links, libbz2 and SQLite, for
# mingw-w64 from Debian's source packages into BUILD_DIR/win-deps/{include,lib},
# where the cross toolchain looks for them, and puts cpp-httplib's one
# header there (the station's page). The source packages are fetched
# with a deb-src entry that exists only for this run (a private apt list
# directory under BUILD_DIR); nothing on the system's apt configuration
# changes. A library that is there already is left as it is.
#   scripts/win-deps.sh BUILD_DIR
set -euo pipefail
build=$(realpath -m "${1:?usage: win-deps.sh BUILD_DIR}")
prefix=$build/win-deps
have() { [ -f "$prefix/lib/$1" ] && [ -f "$prefix/include/$2" ]; }
have libbz2.a bzlib.h && have libsqlite3.a sqlite3.h && [ -f "$prefix/include/httplib.h" ] && exit 0

cc=x86_64-w64-mingw32-gcc-posix
ar=x86_64-w64-mingw32-ar
need() { command -v "$1" >/dev/null || { echo "win-deps.sh: $1 not found (package $2)" >&2; exit 1; }; }
need "$cc" g++-mingw-w64-x86-64
need dpkg-source dpkg-dev
need tclsh tcl

work=$build/win-deps-src
rm -rf "$work"
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/src" "$prefix/lib" "$prefix/include"

# Source packages of the Debian release this system runs.
suites=$(. /etc/os-release && echo "$VERSION_CODENAME")
cat >"$work/apt/sources.list" <<LIST
deb-src http://deb.debian.org/debian $suites main
LIST
apt_opts=(-o "Dir::Etc::SourceList=$work/apt/sources.list" -o "Dir::Etc::SourceParts=/nonexistent"
          -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache"
          -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root")
apt-get "${apt_opts[@]}" -qq update

# Unpacks Debian's source package $1 (with Debian's patches) and prints
# its tree.
source_tree() {
  (cd "$work/src" && apt-get "${apt_opts[@]}" -qq source "$1" >/dev/null)
  local dir
  dir=$(find "$work/src" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -1)
  [ -n "$dir" ] || { echo "win-deps.sh: no $1 source tree after apt-get source" >&2; exit 1; }
  echo "$dir"
}

# The library part of bzip2, as its own makefile builds libbz2.a.
if ! have libbz2.a bzlib.h; then
  srcdir=$(source_tree bzip2)
  mkdir -p "$work/bzip2-obj"
  objects=()
  for f in blocksort huffman crctable randtable compress decompress bzlib; do
    "$cc" -O2 -D_FILE_OFFSET_BITS=64 -c "$srcdir/$f.c" -o "$work/bzip2-obj/$f.o"
    objects+=("$work/bzip2-obj/$f.o")
  done
  "$ar" rcs "$prefix/lib/libbz2.a" "${objects[@]}"
  cp "$srcdir/bzlib.h" "$prefix/include/"
  echo "win-deps.sh: built $prefix/lib/libbz2.a from $(basename "$srcdir")"
fi

# SQLite: its own configure and make (tclsh, the build machine's compiler)
# join the sources into the one file sqlite3.c, which is compiled for
# Windows as the library. Thread-safe (the station writes from a thread of
# its own); no loading of extensions, which the record never does.
if ! have libsqlite3.a sqlite3.h; then
  srcdir=$(source_tree sqlite3)
  mkdir -p "$work/sqlite3-amalgamation"
  (cd "$work/sqlite3-amalgamation" && "$srcdir/configure" --disable-tcl >configure.log 2>&1 &&
    make sqlite3.c >make.log 2>&1) ||
    { echo "win-deps.sh: SQLite's amalgamation was not made (see $work/sqlite3-amalgamation/*.log)" >&2; exit 1; }
  "$cc" -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -c "$work/sqlite3-amalgamation/sqlite3.c" \
    -o "$work/sqlite3-amalgamation/sqlite3.o"
  "$ar" rcs "$prefix/lib/libsqlite3.a" "$work/sqlite3-amalgamation/sqlite3.o"
  cp "$work/sqlite3-amalgamation/sqlite3.h" "$prefix/include/"
  echo "win-deps.sh: built $prefix/lib/libsqlite3.a from $(basename "$srcdir")"
fi

# cpp-httplib: Debian's libcpp-httplib-dev is the header split from its
# compiled library; its source package holds the whole library in one
# header (the same version, with Debian's patches), which the Windows build
# compiles in.
if [ ! -f "$prefix/include/httplib.h" ]; then
  srcdir=$(source_tree cpp-httplib)
  grep -q 'inline bool Server::listen_internal' "$srcdir/httplib.h" ||
    { echo "win-deps.sh: $srcdir/httplib.h is not the whole library" >&2; exit 1; }
  cp "$srcdir/httplib.h" "$prefix/include/"
  echo "win-deps.sh: took $prefix/include/httplib.h from $(basename "$srcdir")"
fi
