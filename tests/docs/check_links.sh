#!/usr/bin/env bash
# Checks the relative links of Markdown files: each must lead to a file or
# folder that exists and, with a #fragment, to a heading of that file (or of
# the linking file itself, for a bare #fragment). A heading's fragment is
# made as the repository's web view makes it: lower case, everything but
# letters, digits, spaces, '-' and '_' dropped, spaces as '-', and a second
# heading of the same text with -1 appended (headings are taken as ASCII:
# any other character is dropped).
#
#   check_links.sh FILE.md...
#
# Links in fenced code blocks and in `code spans` are not links; web
# addresses (scheme:...) are not checked.
set -uo pipefail
failed=0

# The fragments of a Markdown file's headings, one a line.
anchors() {
  awk '/^```/ { fence = !fence; next } !fence && /^#+ / { sub(/^#+ +/, ""); print }' "$1" |
    LC_ALL=C tr '[:upper:]' '[:lower:]' | LC_ALL=C sed 's/[^a-z0-9 _-]//g; s/ /-/g' |
    awk '{ n = seen[$0]++; print (n ? $0 "-" n : $0) }'
}

for file in "$@"; do
  dir=$(dirname "$file")
  # Every [text](target) outside code, one target a line.
  # shellcheck disable=SC2016 # the backquotes are sed's, not the shell's
  targets=$(awk '/^```/ { fence = !fence; next } !fence' "$file" |
    sed 's/`[^`]*`//g' | grep -oE '\]\([^) ]+\)' | sed 's/^](//; s/)$//')
  while IFS= read -r target; do
    [ -n "$target" ] || continue
    [[ $target =~ ^[a-zA-Z][a-zA-Z0-9+.-]*: ]] && continue
    path=${target%%#*}
    fragment=
    [[ $target == *#* ]] && fragment=${target#*#}
    if [ -z "$path" ]; then
      linked=$file
    else
      linked=$dir/$path
      if [ ! -e "$linked" ]; then
        echo "$file: link to $target: no such file"
        failed=1
        continue
      fi
    fi
    if [ -n "$fragment" ] && ! anchors "$linked" | grep -qxF -- "$fragment"; then
      echo "$file: link to $target: no heading with that fragment in $linked"
      failed=1
    fi
  done <<<"$targets"
done
exit $failed
