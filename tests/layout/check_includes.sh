#!/usr/bin/env bash
# Holds the tool's sources to the direction of their includes: a folder of
# src/ includes its own headers and those of the folders its row names,
# nothing else. A new folder must be given its row.
#
#   check_includes.sh SOURCE_DIR
set -uo pipefail
src=$1/src

declare -A allowed=(
  [cli]="driver messages status common platform"
  [driver]="procedures loader serial image trace messages status common platform"
  [procedures]="serial image messages common platform"
  [loader]="serial image messages common platform"
  [serial]="messages common platform"
  [image]="messages common platform"
  [trace]="messages platform"
  [messages]="common platform"
  [status]="common platform"
  [common]=""
  [platform]=""
)

status=0
for dir in "$src"/*/; do
  folder=$(basename "$dir")
  if [ -z "${allowed[$folder]+set}" ]; then
    echo "src/$folder: a folder without a row in the include table"
    status=1
    continue
  fi
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    target=$(sed -n 's|^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([a-z0-9_]*\)/.*|\1|p' <<<"${rest#*:}")
    [ -n "$target" ] || continue
    [ "$target" = "$folder" ] && continue
    case " ${allowed[$folder]} " in
      *" $target "*) ;;
      *)
        echo "${file#"$1"/}:$line: src/$folder includes $target/"
        status=1
        ;;
    esac
  done < <(grep -rn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$dir")
done
# The platform layer's groups point one way too: the console (its output
# waits on the station's wait tokens) over processes and signals, over files
# and observers, over the port; the clock and the error channel at the
# folder's top are for every group.
declare -A platformAllowed=(
  [console]="process files port"
  [process]="files port"
  [files]="port"
  [port]=""
)
for dir in "$src"/platform/*/; do
  group=$(basename "$dir")
  case $group in posix|win32) continue ;; esac
  if [ -z "${platformAllowed[$group]+set}" ]; then
    echo "src/platform/$group: a group without a row in the platform's include table"
    status=1
    continue
  fi
  while IFS= read -r hit; do
    target=$(sed -n 's|^[^:]*:[0-9]*:[[:space:]]*#[[:space:]]*include[[:space:]]*"platform/\([a-z0-9_]*\)/.*|\1|p' <<<"$hit")
    [ -n "$target" ] || continue
    [ "$target" = "$group" ] && continue
    case " ${platformAllowed[$group]} " in
      *" $target "*) ;;
      *)
        echo "${hit%%:*}: src/platform/$group includes platform/$target/" | sed "s|^$1/||"
        status=1
        ;;
    esac
  done < <(grep -rn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"platform/' "$dir")
done
# padstation's core knows none of its outputs: it includes its own headers
# and the tool's (src/), never an output's folder.
station=$1/tools/padstation/core
if [ -d "$station" ]; then
  while IFS= read -r hit; do
    target=$(sed -n 's|^[^:]*:[0-9]*:[[:space:]]*#[[:space:]]*include[[:space:]]*"\([a-z0-9_]*\)/.*|\1|p' <<<"$hit")
    [ -n "$target" ] || continue
    [ "$target" = core ] && continue
    [ -d "$1/src/$target" ] && continue
    echo "${hit%%:*}: tools/padstation/core includes $target/ (an output's folder?)" | sed "s|^$1/||"
    status=1
  done < <(grep -rn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$station")
fi
# The record (tools/padstation/record) is a library that padtool reads
# through too: it includes its own headers, the outputs' interface in
# core/ and its file's lock from the platform layer, nothing of the
# station above it and no other output.
record=$1/tools/padstation/record
if [ -d "$record" ]; then
  while IFS= read -r hit; do
    target=$(sed -n 's|^[^:]*:[0-9]*:[[:space:]]*#[[:space:]]*include[[:space:]]*"\([a-z0-9_]*\)/\(.*\)".*|\1/\2|p' <<<"$hit")
    [ -n "$target" ] || continue
    [ "$target" = core/station_output.h ] || [ "$target" = platform/files/record_lock.h ] && continue
    echo "${hit%%:*}: tools/padstation/record includes $target (only core/station_output.h, platform/files/record_lock.h)" |
      sed "s|^$1/||"
    status=1
  done < <(grep -rn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$record")
fi
# The tools take only these of the tool's headers (docs/layout.md names
# them): a folder name ending in / stands for all its headers.
declare -A toolAllowed=(
  [boxsim]="image/pad_format.h"
  [padlib]="image/pad_format.h"
  [padtool]="image/pad_format.h trace/ platform/port/serial_port.h platform/port/account_names_posix.h"
  [padstation]="platform/clock.h platform/console/console.h platform/port/serial_port.h platform/process/child_process.h platform/process/station_signals.h platform/console/console_output.h platform/process/station_host.h platform/files/record_lock.h cli/revision.h trace/trace_session.h"
  [hyperstandin]=""
)
srcFolders=$(cd "$src" && ls -d */ | tr -d / | tr '\n' '|')
for tool in "${!toolAllowed[@]}"; do
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    header=$(sed -n 's|^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*|\1|p' <<<"${rest#*:}")
    top=${header%%/*}
    [ "$top" != "$header" ] || continue
    case "|$srcFolders" in *"|$top|"*) ;; *) continue ;; esac
    ok=0
    for allowedHeader in ${toolAllowed[$tool]}; do
      case "$allowedHeader" in
        */) [[ "$header" == "$allowedHeader"* ]] && ok=1 ;;
        *) [ "$header" = "$allowedHeader" ] && ok=1 ;;
      esac
    done
    if [ $ok = 0 ]; then
      echo "${file#"$1"/}:$line: tools/$tool includes $header"
      status=1
    fi
  done < <(grep -rn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$1/tools/$tool")
done
exit $status
