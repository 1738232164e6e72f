#!/usr/bin/env bash
# The queues section at 100k files, beside floors of the same system calls on
# one thread, measured in the same run: message_age on and off over the five
# queues (floor: the listings plus open, a 512-byte read and close of each
# queue file), and an extra queue hashed over 16 subdirectories (floor: the
# walk with getdents64 + fstatat). The daemon pinned to one CPU, and on all.
# BEFORE_BIN names a second build (say, the previous commit's) to measure on
# the same spools.
source "$(dirname "$0")/common.sh"
FILES=${FILES:-100000}
RUNS=${RUNS:-5}
BUILDS="after ${BEFORE_BIN:+before}"

declare -A one_f
measure() {  # label config floor-command... -> one row per build; the last reply in last-<build>.prom
  local label=$1 config=$2 build floor one all
  shift 2
  for build in $BUILDS; do
    BIN=$(build_bin "$build") MG_EXTRA_CONFIG=$config start_mailgauge "$spool"
    curl -s -o "$W/last-$build.prom" "$MG_URL"
    taskset -a -p -c "$ONE_CPU" "$MG_PID" >/dev/null
    # The floor in turns with the pinned scrapes, so that load which comes and
    # goes on a shared machine weighs on both sides of a ratio alike.
    rm -f "$W"/t.*
    for _ in $(seq "$RUNS"); do
      taskset -c "$ONE_CPU" "$@" >>"$W/t.floor"
      curl -s -o /dev/null -w '%{time_total}\n' "$MG_URL" >>"$W/t.one"
    done
    floor=$(median <"$W/t.floor")
    one=$(median <"$W/t.one")
    taskset -a -p -c "$ALL_CPUS" "$MG_PID" >/dev/null
    all=$(scrapes "$RUNS")
    one_f[$label $build]=$(ratio "$one" "$floor")
    printf '%-28s %-7s %10.6f %10.6f %10.6f %8s %8s\n' "$label" "$build" "$floor" "$one" "$all" \
      "${one_f[$label $build]}" "$(ratio "$all" "$floor")"
    kill "$MG_PID"; wait "$MG_PID" 2>/dev/null || true
  done
}
metric() {  # name -> its value in each build's last reply
  local build
  for build in $BUILDS; do
    echo -n " $build $(awk -v m="$1" '$1 == m { print $2 }' "$W/last-$build.prom")"
  done
}

printf '%-28s %-7s %10s %10s %10s %8s %8s\n' case build floor_s scrape1_s scrapeN_s 1cpu/f Ncpu/f
spool="$W/spool"
mkdir -p "$spool"
"$TOOL" make-queue "$spool" "$FILES"
"$TOOL" floor "$spool" 1 >/dev/null  # warm the caches alike for all
measure "message_age off, vs listing" "" "$TOOL" floor "$spool" 1 1
measure "message_age on, vs heads" $'queues:\n  message_age: true' "$TOOL" floor-heads "$spool" 1
echo "  histogram count of hold:$(metric postfix_hold_message_age_seconds_count)"
rm -rf "$spool"

mkdir -p "$spool"/{maildrop,hold,incoming,active,defer}
"$TOOL" make-queue "$spool" "$FILES" hashed
"$TOOL" floor-walk "$spool/deferred" 1 >/dev/null
measure "extra hashed, vs walk" $'queues:\n  extra: [deferred]' "$TOOL" floor-walk "$spool/deferred" 1
echo "  deferred count:$(metric postfix_deferred_count)"

echo
for build in $BUILDS; do
  r=${one_f[message_age on, vs heads $build]}
  if [ "$FILES" = 100000 ]; then
    tail="(goal <= 1.1): $(meets "$r" '<=' 1.1)"
  else
    tail="(no goal at this size)"
  fi
  echo "$build, message_age on, one CPU: ${r}x its own floor $tail"
done
