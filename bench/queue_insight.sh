#!/usr/bin/env bash
# The queues section at 100k files, beside floors of the same system calls on
# one thread, measured in the same run: message_age on and off over the five
# queues (floor: the listings plus open, a 512-byte read and close of each
# queue file), and an extra queue hashed over 16 subdirectories (floor: the
# walk with getdents64 + fstatat). The daemon pinned to one CPU, and on all.
source "$(dirname "$0")/common.sh"
FILES=${FILES:-100000}
RUNS=${RUNS:-5}
CPUS="0-$(( $(nproc) - 1 ))"

median() { sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
scrapes() { for _ in $(seq "$RUNS"); do curl -s -o /dev/null -w '%{time_total}\n' "$MG_URL"; done | median; }
measure() {  # label floor -> one row; daemon started by the caller
  curl -s -o "$W/last.prom" "$MG_URL"
  taskset -a -p -c 0 "$MG_PID" >/dev/null
  local one all
  one=$(scrapes)
  taskset -a -p -c "$CPUS" "$MG_PID" >/dev/null
  all=$(scrapes)
  printf '%-28s %10.6f %10.6f %10.6f %8s %8s\n' "$1" "$2" "$one" "$all" "$(ratio "$one" "$2")" "$(ratio "$all" "$2")"
  kill "$MG_PID"; wait "$MG_PID" 2>/dev/null || true
}

printf '%-28s %10s %10s %10s %8s %8s\n' case floor_s scrape1_s scrapeN_s 1cpu/f Ncpu/f
spool="$W/spool"
mkdir -p "$spool"
"$TOOL" make-queue "$spool" "$FILES"
"$TOOL" floor "$spool" 1 >/dev/null
floor_list=$(taskset -c 0 "$TOOL" floor "$spool" "$RUNS" 1)
floor_heads=$(taskset -c 0 "$TOOL" floor-heads "$spool" "$RUNS")
MG_EXTRA_CONFIG="" start_mailgauge "$spool"
measure "message_age off, vs listing" "$floor_list"
MG_EXTRA_CONFIG=$'queues:\n  message_age: true' start_mailgauge "$spool"
measure "message_age on, vs heads" "$floor_heads"
echo "  histogram count of hold: $(awk '$1 == "postfix_hold_message_age_seconds_count" { print $2 }' "$W/last.prom")"
rm -rf "$spool"

mkdir -p "$spool"/{maildrop,hold,incoming,active,defer}
"$TOOL" make-queue "$spool" "$FILES" hashed
"$TOOL" floor-walk "$spool/deferred" 1 >/dev/null
floor_walk=$(taskset -c 0 "$TOOL" floor-walk "$spool/deferred" "$RUNS")
MG_EXTRA_CONFIG=$'queues:\n  extra: [deferred]' start_mailgauge "$spool"
measure "extra hashed, vs walk" "$floor_walk"
echo "  deferred count: $(awk '$1 == "postfix_deferred_count" { print $2 }' "$W/last.prom")"
