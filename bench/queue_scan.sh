#!/usr/bin/env bash
# One scrape of the metrics path over spools of 10k, 100k and 1M files, beside
# the floor (the same ten listings in a minimal C++ loop) and `find`, the
# shell way, measured in the same run; and the memory a 1M-file scrape adds.
source "$(dirname "$0")/common.sh"
SIZES=${SIZES:-"10000 100000 1000000"}
RUNS=${RUNS:-5}

median() { sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

printf '%-9s %12s %12s %12s %10s %10s\n' files scrape_s floor_s find_s vs_floor vs_find
for n in $SIZES; do
  spool="$W/spool-$n"
  mkdir -p "$spool"
  "$TOOL" make "$spool" "$n"
  start_mailgauge "$spool"
  curl -s -o /dev/null "$MG_URL"  # warm the caches alike for all three
  idle=$(rss_kb "$MG_PID")
  scrape=$(for _ in $(seq "$RUNS"); do curl -s -o /dev/null -w '%{time_total}\n' "$MG_URL"; done | median)
  peak=$(hwm_kb "$MG_PID")
  floor=$("$TOOL" floor "$spool" "$RUNS")
  find_s=$(for _ in $(seq "$RUNS"); do
    s=$(date +%s%N)
    for _pass in 1 2; do
      find "$spool"/{maildrop,hold,incoming,active,defer} -maxdepth 1 ! -type d -printf '%s\n' >/dev/null
    done
    echo "$(( $(date +%s%N) - s ))e-9"
  done | median)
  printf '%-9s %12.6f %12.6f %12.6f %10s %10s   rss idle %s kB, peak %s kB (+%s kB)\n' \
    "$n" "$scrape" "$floor" "$find_s" "$(ratio "$scrape" "$floor")" "$(ratio "$scrape" "$find_s")" \
    "$idle" "$peak" "$((peak - idle))"
  kill "$MG_PID"; wait "$MG_PID" 2>/dev/null || true
  rm -rf "$spool"
done
