#!/usr/bin/env bash
# The watch with two domain queues (README's example: deferred and active)
# while FILES files with recipient domains never seen before pass through the
# spool (bench/churn new-domains, CHURN_RATE moves/s), the interned names
# filling again and again; at each memo_max_bytes of BUDGETS. Scraped every
# second throughout: the daemon must stay alive, and once quiet its figures
# equal a fresh daemon's. Prints the scrapes, the peak RSS and what the log
# said of the watch.
source "$(dirname "$0")/common.sh"
DOMTOOL=${DOMAIN_SPOOL:-build/release/bench/domain_spool}
CHURN=${CHURN_TOOL:-build/release/bench/churn}
FILES=${FILES:-1000000}
CHURN_RATE=${CHURN_RATE:-10000}
BUDGETS=${BUDGETS:-"400000 134217728"}
config() {  # memo_max_bytes -> the queues section
  printf 'queues:\n  extra: [deferred]\n  message_age: true\n  domains:\n    queues: [deferred, active]\n  defer_reasons: true\n  memo_max_bytes: %s\n%s' \
    "$1" "${2:-}"
}

# Churn makes a new file every six moves or so.
seconds=$(awk -v f="$FILES" -v r="$CHURN_RATE" 'BEGIN { printf "%d", 6 * f / r + 1 }')
printf '%-10s %8s %8s %9s %7s %s\n' budget scrapes failed peak_kB alive watch_log
for budget in $BUDGETS; do
  spool="$W/spool-$budget"
  mkdir -p "$spool/queue"/{maildrop,hold,incoming,active}
  "$DOMTOOL" make "$spool/queue" 1000 500 10 1 >/dev/null
  start_idle "$spool/queue" "$(config "$budget" $'\n  watch: true')"
  "$CHURN" run "$spool/queue" "$CHURN_RATE" "$seconds" new-domains >"$W/moves" &
  churn_pid=$!
  PIDS+=("$churn_pid")
  scrapes=0 failed=0 alive=yes
  while kill -0 "$churn_pid" 2>/dev/null; do
    if ! kill -0 "$MG_PID" 2>/dev/null; then alive=no; break; fi
    scrapes=$((scrapes + 1))
    curl -sf -o /dev/null --max-time 30 "$MG_URL" || failed=$((failed + 1))
    sleep 1
  done
  wait "$churn_pid" || true
  kill -0 "$MG_PID" 2>/dev/null || alive=no
  peak=$(hwm_kb "$MG_PID" 2>/dev/null || echo n/a)
  said=$(grep -c 'queue watch' "$W/exporter.log" "$W/mailgauge.err" 2>/dev/null |
    awk -F: '{ n += $2 } END { print n + 0 }')
  printf '%-10s %8s %8s %9s %7s %s lines\n' "$budget" "$scrapes" "$failed" "$peak" "$alive" "$said"
  echo "           $(cat "$W/moves") moves with new domains"
  cat "$W/exporter.log" "$W/mailgauge.err" 2>/dev/null | grep -o 'queue watch: [a-z ]*[a-z/]*' | sed 's|/tmp/[^ ]*|DIR|' | sort | uniq -c |
    sed 's/^/           /' || true
  if [ "$alive" = yes ]; then
    # Quiet: until the watch answers again, then against a fresh daemon.
    for _ in $(seq 120); do
      curl -s -o "$W/reply.prom" "$MG_URL"
      grep -q 'postfix_queue_watch_answering{queue="deferred"} 0' "$W/reply.prom" || break
      sleep 1
    done
    exact "$W/reply.prom" >"$W/watched"
    kill "$MG_PID"; wait "$MG_PID" 2>/dev/null || true
    start_idle "$spool/queue" "$(config "$budget")"
    curl -s -o "$W/reply.prom" "$MG_URL"
    exact "$W/reply.prom" >"$W/fresh"
    quiet_verdict "$W/watched" "$W/fresh" "           "
  else
    tail -5 "$W/mailgauge.err"
  fi
  kill "$MG_PID" 2>/dev/null; wait "$MG_PID" 2>/dev/null || true
  rm -rf "$spool"
done
echo "goal: alive after $FILES files with new domains at every budget"
