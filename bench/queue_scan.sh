#!/usr/bin/env bash
# One scrape of the metrics path over spools of 10k, 100k and 1M files spread
# over the five queues, beside floors measured in the same run: the five
# listings a scrape needs (one per queue, one thread, getdents64 + fstatat),
# the ten that count and size used to cost when listed apart, and `find`.
# The daemon is measured pinned to one CPU and on all of them; then the memory
# a scrape adds, and a crowd of concurrent scrapes against one.
# BEFORE_BIN names a second build (say, the previous commit's) to measure on
# the same spools.
source "$(dirname "$0")/common.sh"
SIZES=${SIZES:-"10000 100000 1000000"}
RUNS=${RUNS:-5}
CROWD=${CROWD:-64}
CROWD_SIZE=${CROWD_SIZE:-100000}
CROWD_RUNS=${CROWD_RUNS:-3}
CPUS="0-$(( $(nproc) - 1 ))"

median() { sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
scrapes() {  # n -> median seconds of n sequential scrapes
  for _ in $(seq "$1"); do curl -s -o /dev/null -w '%{time_total}\n' "$MG_URL"; done | median
}
crowd() {  # k -> wall seconds of one curl making k concurrent scrapes; non-200s to crowd.codes
  local s urls=()
  for _ in $(seq "$1"); do urls+=(-o /dev/null "$MG_URL"); done
  s=$(date +%s%N)
  curl -s -Z --parallel-immediate --parallel-max "$1" -w '%{http_code}\n' "${urls[@]}" 2>/dev/null \
    >>"$W/crowd.codes"
  awk -v ns="$(( $(date +%s%N) - s ))" 'BEGIN { printf "%.6f\n", ns / 1e9 }'
}

printf '%-8s %-7s %10s %10s %10s %10s %9s %9s %s\n' \
  files build floor5_s floor10_s scrape1_s scrapeN_s 1cpu/f5 Ncpu/f5 "rss idle/peak kB"
for n in $SIZES; do
  spool="$W/spool-$n"
  mkdir -p "$spool"
  "$TOOL" make "$spool" "$n"
  "$TOOL" floor "$spool" 1 >/dev/null  # warm the caches alike for all
  floor5=$(taskset -c 0 "$TOOL" floor "$spool" "$RUNS" 1)
  floor10=$(taskset -c 0 "$TOOL" floor "$spool" "$RUNS" 2)
  find_s=$(for _ in $(seq "$RUNS"); do
    s=$(date +%s%N)
    find "$spool"/{maildrop,hold,incoming,active,defer} -maxdepth 1 ! -type d -printf '%s\n' >/dev/null
    echo "$(( $(date +%s%N) - s ))e-9"
  done | median)
  for build in after ${BEFORE_BIN:+before}; do
    BIN_SAVED=$BIN
    [ "$build" = before ] && BIN=$BEFORE_BIN
    start_mailgauge "$spool"
    BIN=$BIN_SAVED
    curl -s -o /dev/null "$MG_URL"
    idle=$(rss_kb "$MG_PID")
    taskset -a -p -c 0 "$MG_PID" >/dev/null
    one=$(scrapes "$RUNS")
    taskset -a -p -c "$CPUS" "$MG_PID" >/dev/null
    all=$(scrapes "$RUNS")
    peak=$(hwm_kb "$MG_PID")
    printf '%-8s %-7s %10.6f %10.6f %10.6f %10.6f %9s %9s %s/%s (+%s)\n' "$n" "$build" \
      "$floor5" "$floor10" "$one" "$all" "$(ratio "$one" "$floor5")" "$(ratio "$all" "$floor5")" \
      "$idle" "$peak" "$((peak - idle))"
    if [ "$n" = "$CROWD_SIZE" ]; then
      runs=$CROWD_RUNS
      [ "$build" = before ] && runs=1  # each run takes dozens of scans there
      c=$(for _ in $(seq "$runs"); do crowd "$CROWD"; done | median)
      c1=$(for _ in $(seq "$runs"); do crowd 1; done | median)
      echo "         $build: $CROWD concurrent scrapes ${c}s, one ${c1}s (same client): $(ratio "$c" "$c1")x" \
        "(goal <= 2.5), non-200 replies: $(grep -vc '^200$' "$W/crowd.codes" || true)"
      rm -f "$W/crowd.codes"
    fi
    kill "$MG_PID"; wait "$MG_PID" 2>/dev/null || true
  done
  echo "         find (one pass): ${find_s}s"
  rm -rf "$spool"
done
