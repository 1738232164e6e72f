#!/usr/bin/env bash
# The queue watcher (`watch: true`) on an incident's queue: MESSAGES (200k)
# deferred messages to 5,000 domains, a delay log each, every insight setting
# on, under CHURN_RATE (5,000) moves/s of bench/churn for CHURN_SECONDS, with
# a scrape every SCRAPE_EVERY seconds. Before (the same settings without
# watch) and after (with it), in one run on one spool: the median and worst
# scrape under churn, the daemon's share of a core over the churn (its scrapes
# included), RSS per queued message once the tables are built; then, once
# quiet, the watching daemon's figures against a fresh daemon's.
# Goals: a scrape <= 50 ms and <= 5% of a core at 5,000 moves/s.
source "$(dirname "$0")/common.sh"
DOMTOOL=${DOMAIN_SPOOL:-build/release/bench/domain_spool}
CHURN=${CHURN_TOOL:-build/release/bench/churn}
MESSAGES=${MESSAGES:-200000}
CHURN_RATE=${CHURN_RATE:-5000}
CHURN_SECONDS=${CHURN_SECONDS:-30}
SCRAPE_EVERY=${SCRAPE_EVERY:-1}
INSIGHT=$'queues:\n  extra: [deferred]\n  message_age: true\n  domains:\n    queues: [deferred]\n    top: 10\n  defer_reasons: true'
WATCH=$INSIGHT$'\n  watch: true'

cpu_s() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$1/stat"; }
scrape_s() { curl -s -o "$W/reply.prom" -w '%{time_total}\n' "$MG_URL"; }

spool="$W/spool"
mkdir -p "$spool/queue"/{maildrop,hold,incoming,active}
echo "making $MESSAGES messages and their delay logs..."
"$DOMTOOL" make "$spool/queue" "$MESSAGES" 5000 10 1
"$DOMTOOL" floor "$spool/queue" 1 >/dev/null

printf '%-7s %9s %9s %9s %9s %8s %8s %7s\n' build settled_s median_s worst_s cpu_share idle_kB rss_kB B/msg
for build in before after; do
  config=$INSIGHT
  [ "$build" = after ] && config=$WATCH
  start_idle "$spool/queue" "$config"
  idle=$(rss_kb "$MG_PID")
  scrape_s >/dev/null
  # Until the scrapes settle: the memo filled, or the tables built (a scrape
  # a tenth of the first), within two minutes.
  first=$(scrape_s)
  prev=""
  for _ in $(seq 120); do
    now=$(scrape_s)
    if [ "$build" = after ]; then
      awk -v a="$now" -v f="$first" 'BEGIN { exit !(a < f / 10) }' && break
    elif [ -n "$prev" ] && awk -v a="$now" -v b="$prev" 'BEGIN { exit !(a <= b * 1.2 + 0.02) }'; then
      break
    fi
    prev=$now
    sleep 1
  done
  quiet=$(for _ in 1 2 3 4 5; do scrape_s; done | median)
  rss=$(rss_kb "$MG_PID")
  "$CHURN" run "$spool/queue" "$CHURN_RATE" "$CHURN_SECONDS" >"$W/moves" &
  churn_pid=$!
  PIDS+=("$churn_pid")
  c0=$(cpu_s "$MG_PID"); t0=$EPOCHREALTIME
  rm -f "$W/t.wall"
  while kill -0 "$churn_pid" 2>/dev/null; do
    scrape_s >>"$W/t.wall"
    sleep "$SCRAPE_EVERY"
  done
  wait "$churn_pid"
  share=$(awk -v a="$(cpu_s "$MG_PID")" -v b="$c0" -v t1="$EPOCHREALTIME" -v t0="$t0" \
    'BEGIN { printf "%.1f%%", 100 * (a - b) / (t1 - t0) }')
  printf '%-7s %9s %9s %9s %9s %8s %8s %7s\n' "$build" "$quiet" "$(median <"$W/t.wall")" \
    "$(sort -g "$W/t.wall" | tail -1)" "$share" "$idle" "$rss" \
    "$(awk -v a="$rss" -v b="$idle" -v m="$MESSAGES" 'BEGIN { printf "%.1f", (a - b) * 1024 / m }')"
  echo "        $(cat "$W/moves") moves, $(wc -l <"$W/t.wall") scrapes under churn"
  if [ "$build" = after ]; then
    # Quiet: the watching daemon against one that lists afresh.
    sleep 2
    scrape_s >/dev/null
    exact "$W/reply.prom" >"$W/watched"
    kill "$MG_PID"; wait "$MG_PID" 2>/dev/null || true
    start_idle "$spool/queue" "$INSIGHT"
    scrape_s >/dev/null
    exact "$W/reply.prom" >"$W/fresh"
    quiet_verdict "$W/watched" "$W/fresh"
  fi
  kill "$MG_PID"; wait "$MG_PID" 2>/dev/null || true
done
echo "goals: scrape <= 0.050 s, cpu share <= 5% at $CHURN_RATE moves/s (after)"
