#!/usr/bin/env bash
# Runs a Windows program of the cross build under wine, in the prefix named
# by WINEPREFIX, by default the build directory's own (`wine` beside the
# program: build-win/wine for build-win/update.exe), creating the prefix on
# first use (about 15 s). Console programs only: no display, no Mono/Gecko.
#   scripts/wine-run.sh build-win/update.exe -h
# With PADLOAD_WINE_MODEM_SHIM naming the Linux build's
# tests/libpty_modem_shim.so, the program (not the server) runs with it
# preloaded: a pseudo-terminal then answers the modem-line requests wine's
# serial driver makes, and WaitCommEvent works on it as on a real port.
set -euo pipefail
if [ -z "${WINEPREFIX:-}" ]; then
  [ $# -gt 0 ] || { echo "usage: wine-run.sh PROGRAM.exe [ARGUMENTS]" >&2; exit 2; }
  WINEPREFIX=$(cd "$(dirname "$1")" && pwd)/wine
fi
export WINEPREFIX
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
unset DISPLAY WAYLAND_DISPLAY

wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine || true)
[ -n "$wine" ] || { echo "wine-run.sh: wine not found (package wine64)" >&2; exit 127; }

# One prefix creation at a time: parallel tests may all find it missing.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      "$wine" wineboot -i >/dev/null 2>&1 || true
      "${WINESERVER:-$(dirname "$wine")/wineserver}" -w >/dev/null 2>&1 || true
    fi
  ) 9>"$WINEPREFIX.lock"
fi
# A server of our own start, kept for a while between programs (each test
# would otherwise pay for a new one) and quiet: a server started by the
# program would write its exit reports into the program's standard error.
"${WINESERVER:-$(dirname "$wine")/wineserver}" -p30 >/dev/null 2>&1 </dev/null || true
if [ -n "${PADLOAD_WINE_MODEM_SHIM:-}" ]; then
  [ -f "$PADLOAD_WINE_MODEM_SHIM" ] || { echo "wine-run.sh: $PADLOAD_WINE_MODEM_SHIM not found" >&2; exit 127; }
  export LD_PRELOAD="$PADLOAD_WINE_MODEM_SHIM${LD_PRELOAD:+:$LD_PRELOAD}"
fi
exec "$wine" "$@"
