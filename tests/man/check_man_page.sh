#!/usr/bin/env bash
# Checks a manual page against the program it describes, so that the two
# cannot drift apart:
#  - the page renders without a single groff warning;
#  - no alternating-font macro (.BR, .IR, .BI, ...) glues a run of words
#    together: its arguments are set without spaces between them, so three
#    neighbours that end and begin with letters or digits come out as one
#    word (".BR \-\-traces ) and prints a" renders "--traces)andprintsa";
#    a single joint such as ".IR n th" is meant);
#  - every option (and sub-command) the usage text defines has its entry in
#    the page's OPTIONS or COMMANDS section, and every entry there is either
#    in the usage text or accepted by the program (tried with -V or --help).
#
#   check_man_page.sh PAGE NAME [--letters] -- COMMAND [ARGS...]
#
# COMMAND prints the usage text (on either stream). NAME is the program's
# name in the usage lines ("padtool make ..." defines the command "make").
# With --letters, every one-letter option -X is tried on COMMAND as
# "-X -V" and "-X 1 -V": those ending with status 0 count as accepted.
set -uo pipefail
page=$1 name=$2
shift 2
letters=0
if [ "${1:-}" = --letters ]; then letters=1; shift; fi
[ "${1:-}" = -- ] && shift
# The probes run in a directory of their own: the command by its full path.
[[ $1 == */* ]] && set -- "$(realpath -s "$1")" "${@:2}"
failed=0
fail() { echo "$page: $*"; failed=1; }

warnings=$(groff -man -ww -z "$page" 2>&1)
[ -z "$warnings" ] || fail "groff warnings: $warnings"
if command -v man >/dev/null; then
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man warnings: $warnings"
fi

glued=$(awk '
  /^\.(BR|RB|IR|RI|BI|IB)([ \t]|$)/ {
    # The arguments as groff splits them: blanks outside double quotes.
    n = 0; arg = ""; quoted = 0; have = 0
    line = substr($0, 4)
    for (i = 1; i <= length(line); i++) {
      c = substr(line, i, 1)
      if (c == "\"") { quoted = !quoted; have = 1; continue }
      if (!quoted && (c == " " || c == "\t")) { if (have) args[++n] = arg; arg = ""; have = 0; continue }
      arg = arg c; have = 1
    }
    if (have) args[++n] = arg
    for (i = 1; i + 1 < n; i++)
      if (args[i] ~ /[A-Za-z0-9]$/ && args[i + 1] ~ /^[A-Za-z0-9].*[A-Za-z0-9]$|^[A-Za-z0-9]$/ &&
          args[i + 2] ~ /^[A-Za-z0-9]/) {
        printf "line %d: \"%s%s%s\": %s\n", NR, args[i], args[i + 1], args[i + 2], $0
        break
      }
  }
' "$page")
[ -z "$glued" ] || fail "words run together: $glued"

# The probes must not reach a real serial port.
export PADLOAD_COM1=/nonexistent PADLOAD_COM2=/nonexistent PADLOAD_COM3=/nonexistent PADLOAD_COM4=/nonexistent
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
usage=$(cd "$work" && "$@" </dev/null 2>&1)
token='-{1,2}[A-Za-z0-9][-A-Za-z0-9]*'
{
  # Options at the start of a line or in brackets; commands after the name.
  grep -oE "^ *$token" <<<"$usage" | tr -d ' '
  grep -oE "\[$token" <<<"$usage" | tr -d '['
  grep -oE "^( *usage: *| +)$name [a-z]+" <<<"$usage" | awk '{print $NF}'
} | sort -u >"$work/usage"

# The first line after each .TP in OPTIONS (with its subsections) and
# COMMANDS: its options, or the command word.
awk '
  /^\.SH/ { keep = ($2 == "OPTIONS" || $2 == "COMMANDS"); command = ($2 == "COMMANDS"); next }
  keep && tag { print (command ? "CMD " : "") $0; tag = 0; next }
  keep && /^\.TP/ { tag = 1 }
' "$page" | while read -r line; do
  if [[ $line == CMD* ]]; then
    awk '{print $3}' <<<"$line"
  else
    sed 's/\\-/-/g' <<<"$line" | grep -oE "(^|[ \"])$token" | tr -d ' "'
  fi
done | sort -u >"$work/page"

probe() {
  local option=$1
  shift
  (cd "$work" && { "$@" "$option" -V || "$@" "$option" 1 -V; } </dev/null >/dev/null 2>&1)
}

while read -r option; do
  grep -qxF -- "$option" "$work/page" || fail "usage text has $option, the page has no entry for it"
done <"$work/usage"
while read -r option; do
  grep -qxF -- "$option" "$work/usage" && continue
  if [[ $option == -h || $option == --help ]]; then
    (cd "$work" && "$@" "$option" </dev/null >/dev/null 2>&1) && continue
  elif ((letters)) && [[ $option =~ ^-[A-Za-z0-9]$ ]]; then
    probe "$option" "$@" && continue
  fi
  fail "the page documents $option, which the program neither shows nor accepts"
done <"$work/page"
if ((letters)); then
  for c in {a..z} {A..Z} {0..9}; do
    grep -qxF -- "-$c" "$work/page" && continue
    probe "-$c" "$@" && fail "the program accepts -$c, the page has no entry for it"
  done
fi
exit $failed
