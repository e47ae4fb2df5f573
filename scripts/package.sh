#!/usr/bin/env bash
# Builds the two packages and tries what they install:
#  - build/packages/padload_<version>_amd64.deb (CPack, DEB): checked with
#    lintian (no errors allowed), unpacked into a temporary root with
#    `dpkg -x`, where the README and each of its pages must be in the doc
#    folder; the programs of that root print the version and the usage
#    texts in English and German and update a box played by the root's own
#    boxsim;
#  - build-win/packages/padload-<version>-win64.zip (CPack, ZIP, from the
#    cross build): its contents are listed and checked (the README's pages
#    among them); under wine the zipped update.exe prints its version and
#    padtool.exe writes the same sample image as the Linux padtool.
# Reuses build/ and build-win/ where scripts/test.sh made them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh package windows
jobs=$(nproc)
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
fail() { echo "package.sh: $*" >&2; exit 1; }

echo "== Debian package =="
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs" >/dev/null
rm -rf build/packages
(cd build && cpack -G DEB >/dev/null)
deb=$(ls build/packages/padload_*.deb)
echo "$deb"
dpkg-deb --field "$deb" Package Version Depends
status=0
findings=$(lintian --fail-on error "$deb" 2>&1) || status=$?
grep -v "privileges is not recommended" <<<"$findings" || true
((status == 0)) || fail "lintian reports errors on $deb"
echo "lintian: no errors"

dpkg -x "$deb" "$root/deb"
for page in README.md docs/*.md; do
  [ -f "$root/deb/usr/share/doc/padload/$page" ] || fail "$deb has no $page in /usr/share/doc/padload"
done
bin=$root/deb/usr/bin
version=$("$bin/padload" -V) || fail "padload -V failed"
head -2 <<<"$version"
# The usage texts (exit status 1): an installed name chooses the language.
english=$("$bin/padload" 2>&1 || true)
german=$("$bin/aktualisieren" 2>&1 || true)
head -1 <<<"$english"
head -1 <<<"$german"
[[ $english == "Usage: update "* ]] || fail "padload does not print the English usage"
[[ $german == "Benutzung: aktualisieren "* ]] || fail "aktualisieren does not print the German usage"
(
  cd "$root"
  "$bin/padtool" sample --type 0x10 --id 0x180002 --size 65536 sample.pad >/dev/null
  "$bin/boxsim" --version 24.2 --quiet --out received.pad -- "$bin/padload" -p 2 sample.pad >update.log 2>&1 ||
    { cat update.log; fail "the installed padload did not update the installed boxsim's box"; }
  cmp sample.pad received.pad || fail "the box received other bytes than the image"
)
echo "the installed padload updated a 24.2 box of the installed boxsim"

echo
echo "== Windows zip =="
scripts/win-deps.sh build-win
cmake -S . -B build-win --toolchain cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-win -j"$jobs" >/dev/null
rm -rf build-win/packages
(cd build-win && cpack -G ZIP >/dev/null)
zip=$(ls build-win/packages/padload-*-win64.zip)
unzip -l "$zip"
unzip -q "$zip" -d "$root/zip"
dir=$(ls -d "$root"/zip/padload-*-win64)
for file in update.exe aktualisieren.exe KVRupdate.exe KVRaktualisieren.exe padtool.exe padstation.exe README.txt docs/*.md; do
  [ -f "$dir/$file" ] || fail "$zip has no $file"
done
[ "$(grep -c $'\r$' "$dir/README.txt")" -eq "$(wc -l <"$dir/README.txt")" ] || fail "README.txt has lines without CRLF"
if WINEPREFIX="$PWD/build-win/wine" scripts/wine-run.sh cmd /c exit 0 >/dev/null 2>&1; then
  version=$(WINEPREFIX="$PWD/build-win/wine" scripts/wine-run.sh "$dir/update.exe" -V) ||
    fail "the zipped update.exe -V failed under wine"
  head -2 <<<"$version"
  # The zipped padtool writes the same image as the Linux one.
  (cd "$root" && WINEPREFIX="$OLDPWD/build-win/wine" "$OLDPWD/scripts/wine-run.sh" "$dir/padtool.exe" sample win.pad) ||
    fail "the zipped padtool.exe failed under wine"
  cmp "$root/win.pad" "$root/sample.pad" || fail "padtool.exe and padtool make different samples"
  echo "the zipped padtool.exe writes the same sample image as padtool"
else
  echo "package.sh: wine cannot start on this machine: the zipped update.exe was not run"
fi
