# shellcheck shell=sh
# The driver lab's steps in the guest, for the cases in /lab/cases.sh.
# Each case prints
#   @@lab begin NAME
#   (the tool's console output)
#   @@lab info NAME KEY=VALUE     (what the case measured beside it)
#   @@lab end NAME rc=N
# The tool's port is COM1, named through PADLOAD_COM1.

# Waits (at most about 60 s) until the file $1 contains the text $2.
lab_wait_for() {
  i=0
  while ! grep -q "$2" "$1" 2>/dev/null && [ $i -lt 1200 ]; do
    usleep 50000
    i=$((i + 1))
  done
  grep -q "$2" "$1" 2>/dev/null
}

# lab_update NAME DEVICE KIND UPDATE-ARGUMENTS...
#   plain      runs update
#   latency    also reads the adapter's latency timer before, during, after
#   interrupt  sets the port to settings of its own, sends the tool SIGINT
#              (Ctrl-C) at 10 % and shows the settings as found afterwards
#   silence    the same, SIGINT once the tool says it is still trying
#   exclusive  starts a second update on the same device during the run
lab_update() {
  name=$1 dev=$2 kind=$3
  shift 3
  out=/tmp/$name.out
  echo "@@lab begin $name $(cut -d' ' -f1 /proc/uptime)"
  case $kind in
    plain)
      PADLOAD_COM1=$dev timeout ${LAB_LIMIT:-120} update "$@" </dev/null >$out 2>&1
      rc=$?
      ;;
    latency)
      timer=/sys/class/tty/${dev#/dev/}/device/latency_timer
      before=$(cat $timer)
      PADLOAD_COM1=$dev timeout ${LAB_LIMIT:-120} update "$@" </dev/null >$out 2>&1 &
      pid=$!
      during=""
      # Read while the image goes out: from the first progress on, until
      # the box programs its flash (the tool puts the timer back when it
      # lets go of the port, which a busy guest may show before the tool
      # has ended).
      while kill -0 $pid 2>/dev/null; do
        if grep -q "transmitted" $out; then
          now=$(cat $timer)
          grep -q "Programming" $out || during="$during $now"
        fi
        usleep 100000
      done
      wait $pid
      rc=$?
      echo "@@lab info $name latency_before=$before" >>$out.info
      echo "@@lab info $name latency_during=$(echo $during | tr ' ' '\n' | sort -u | tr '\n' ',')" >>$out.info
      echo "@@lab info $name latency_after=$(cat $timer)" >>$out.info
      ;;
    interrupt | silence)
      # Ctrl-C: SIGINT to the tool running in the foreground (a job started
      # with & would have SIGINT ignored, and the tool keeps it so), sent by
      # a watcher once the tool has printed the trigger.
      trigger=" 10 % transmitted"
      [ $kind = silence ] && trigger="still trying"
      # Settings no run of the tool would leave behind.
      stty -F $dev 4800 cs7 parenb -crtscts </dev/null
      before=$(stty -g -F $dev </dev/null)
      rm -f /tmp/$name.pid
      (lab_wait_for $out "$trigger" && kill -INT "$(cat /tmp/$name.pid)") &
      watcher=$!
      PADLOAD_COM1=$dev timeout ${LAB_LIMIT:-120} sh -c 'echo $$ >/tmp/'$name'.pid; exec update "$@"' update "$@" \
        </dev/null >$out 2>&1
      rc=$?
      kill $watcher 2>/dev/null
      after=$(stty -g -F $dev </dev/null)
      if [ "$before" = "$after" ]; then same=yes; else same=no; fi
      echo "@@lab info $name settings_restored=$same" >>$out.info
      echo "@@lab info $name stty_after=$(stty -a -F $dev </dev/null 2>/dev/null | tr '\n' ' ')" >>$out.info
      ;;
    exclusive)
      PADLOAD_COM1=$dev timeout ${LAB_LIMIT:-120} update "$@" </dev/null >$out 2>&1 &
      pid=$!
      if lab_wait_for $out "transmitted"; then
        PADLOAD_COM1=$dev timeout 60 update "$@" </dev/null >$out.second 2>&1
        echo "@@lab info $name second_rc=$?" >>$out.info
        echo "@@lab info $name second_output=$(tr '\r\n' '  ' <$out.second)" >>$out.info
      fi
      wait $pid
      rc=$?
      ;;
  esac
  cat $out
  echo
  [ -f $out.info ] && cat $out.info
  echo "@@lab end $name rc=$rc $(cut -d' ' -f1 /proc/uptime)"
}

# lab_ports NAME: padtool's listing of the guest's serial ports.
lab_ports() {
  echo "@@lab begin $1"
  padtool ports </dev/null 2>&1
  rc=$?
  echo "@@lab end $1 rc=$rc"
}
