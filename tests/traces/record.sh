#!/bin/sh
# Records the wire-trace corpus again: for every row of corpus.txt (or only
# the rows named), makes the image with padtool, runs the tool against
# boxsim playing that box with PADLOAD_TRACE set, and keeps the image and
# the trace next to this script. Run it from anywhere:
#   tests/traces/record.sh BUILD_DIR [NAME...]
# A row whose box does not take the image intact leaves its old files alone
# and makes the script fail.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: record.sh BUILD_DIR [NAME...]}" && pwd)
shift
only="$*"
boxsim="$build/tools/boxsim/boxsim"
padtool="$build/tools/padtool/padtool"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export PADLOAD_HYPER_IMAGE="$build/generated/hyper_standin.bin"

trim() { printf '%s' "$1" | sed 's/^ *//; s/ *$//'; }

failed=0
while IFS='|' read -r name version tool recipe; do
  name=$(trim "$name")
  case "$name" in '' | '#'*) continue ;; esac
  case " $only " in "  " | *" $name "*) ;; *) continue ;; esac
  version=$(trim "$version")
  if [ "$(trim "$recipe")" = operator ]; then
    echo "$name: kept as the operator sent it"
    continue
  fi
  image="$scratch/$name.pad"
  # The recipe's commands, one at a time, with its placeholders filled in.
  echo "$recipe" | tr ';' '\n' | while read -r step; do
    [ -n "$step" ] || continue
    # The words of the step are padtool's arguments.
    # shellcheck disable=SC2046
    set -- $(echo "$step" | sed "s|IMAGE|$image|g; s|SCRATCH|$scratch/scratch.pad|g")
    "$padtool" "$@" >/dev/null
  done
  # shellcheck disable=SC2046
  set -- $(trim "$tool")
  program="$build/$1"
  shift
  if PADLOAD_TRACE="$scratch/$name.trace" "$boxsim" --quiet --version "$version" \
      --out "$scratch/received.pad" -- "$program" "$@" "$image" >"$scratch/out" 2>"$scratch/err"; then
    cp "$image" "$here/$name.pad"
    cp "$scratch/$name.trace" "$here/$name.trace"
    echo "$name: recorded ($(wc -l <"$here/$name.trace") records)"
  else
    echo "$name: the box did not take the image:" >&2
    cat "$scratch/err" >&2
    failed=1
  fi
  rm -f "$scratch/received.pad"
done <"$here/corpus.txt"
exit $failed
