#!/usr/bin/env bash
# Queue insight on an incident's queue: MESSAGES (1M) deferred messages to
# 5,000 domains, a delay log each, every insight setting on (message_age,
# domains of deferred, defer_reasons, with deferred as an extra queue) against
# the same spool with only `extra: [deferred]`, per build: the first scrape,
# then the median of RUNS, in wall time and in the daemon's CPU seconds; RSS
# idle (before any scrape) and after the scrapes, and what that costs per
# queued message. Then, on the last build (BIN), CHURN_RATE moves/s
# (bench/churn) for CHURN_SECONDS under the queue, scraped throughout; once
# quiet, the counts, sizes, domain and status figures equal those of a daemon
# started afresh on the same spool (CHURN_SECONDS=0 leaves the churn out).
# SCRAPE_TIMEOUT adds a row with every insight setting on whose scrapes send
# Prometheus's X-Prometheus-Scrape-Timeout-Seconds with that value: its first
# scrape is answered by the timeout, with the counts alone.
# BEFORE_BIN names a second build (say, /work/main's) measured on the same
# spool in the same run; NOMEMO=1 measures this build with `memo_max_bytes: 0`
# beside it.
source "$(dirname "$0")/common.sh"
DOMTOOL=${DOMAIN_SPOOL:-build/release/bench/domain_spool}
CHURN=${CHURN_TOOL:-build/release/bench/churn}
MESSAGES=${MESSAGES:-1000000}
RUNS=${RUNS:-5}
SCRAPE_TIMEOUT=${SCRAPE_TIMEOUT:-}
CHURN_RATE=${CHURN_RATE:-5000}
CHURN_SECONDS=${CHURN_SECONDS:-30}
BUILDS="${BEFORE_BIN:+before }${NOMEMO:+nomemo }after"
PLAIN=$'queues:\n  extra: [deferred]'
INSIGHT=$'queues:\n  extra: [deferred]\n  message_age: true\n  domains:\n    queues: [deferred]\n    top: 10\n  defer_reasons: true'

cpu_s() {  # pid -> user + system CPU seconds so far
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$1/stat"
}
# One scrape: "wall cpu" seconds.
scrape() {
  local c0 wall
  c0=$(cpu_s "$MG_PID")
  wall=$(curl -s -o "$W/reply.prom" -w '%{time_total}' ${HEADER:+-H "$HEADER"} "$MG_URL")
  echo "$wall $(awk -v a="$(cpu_s "$MG_PID")" -v b="$c0" 'BEGIN { printf "%.2f", a - b }')"
}

declare -A later_wall later_cpu
measure() {  # label config -> a row per build
  local label=$1 config=$2 build first idle rss
  for build in $BUILDS; do
    local c=$config
    if [ "$build" = nomemo ]; then c+=$'\n  memo_max_bytes: 0'; fi
    BIN=$(build_bin "$build") start_idle "$spool/queue" "$c"
    idle=$(rss_kb "$MG_PID")
    first=$(scrape)
    rm -f "$W"/t.*
    for _ in $(seq "$RUNS"); do
      read -r wall cpu < <(scrape)
      echo "$wall" >>"$W/t.wall"
      echo "$cpu" >>"$W/t.cpu"
    done
    later_wall[$label $build]=$(median <"$W/t.wall")
    later_cpu[$label $build]=$(median <"$W/t.cpu")
    rss=$(rss_kb "$MG_PID")
    printf '%-8s %-7s %8s %8s %8s %8s %9s %9s %9s %7s\n' "$label" "$build" ${first} \
      "${later_wall[$label $build]}" "${later_cpu[$label $build]}" "$idle" "$rss" \
      "$(hwm_kb "$MG_PID")" "$(awk -v a="$rss" -v b="$idle" -v m="$MESSAGES" 'BEGIN { printf "%.1f", (a - b) * 1024 / m }')"
    cp "$W/reply.prom" "$W/last-$label-$build.prom"
    kill "$MG_PID"; wait "$MG_PID" 2>/dev/null || true
  done
}
# The figures a quiet spool must give alike, whatever was remembered: all but
# ages and the timestamp, which move with the clock.

spool="$W/spool"
mkdir -p "$spool/queue"/{maildrop,hold,incoming,active}
echo "making $MESSAGES messages and their delay logs..."
"$DOMTOOL" make "$spool/queue" "$MESSAGES" 5000 10 1
"$DOMTOOL" floor "$spool/queue" 1 >/dev/null  # warm the caches alike for all
printf '%-8s %-7s %8s %8s %8s %8s %8s %9s %9s %9s %7s\n' config build first_s first_cpu \
  scrape_s cpu_s idle_kB rss_kB peak_kB B/msg
measure plain "$PLAIN"
measure insight "$INSIGHT"
if [ -n "$SCRAPE_TIMEOUT" ]; then
  HEADER="X-Prometheus-Scrape-Timeout-Seconds: $SCRAPE_TIMEOUT" measure timeout "$INSIGHT"
  for build in $BUILDS; do
    echo "timeout $build, last reply: $(grep '^postfix_queue_insight_age_seconds' "$W/last-timeout-$build.prom" ||
      echo 'no insight age')"
  done
fi

echo
for build in $BUILDS; do
  t=$(ratio "${later_wall[insight $build]}" "${later_wall[plain $build]}")
  c=$(ratio "${later_cpu[insight $build]}" "${later_cpu[plain $build]}")
  echo "$build: a later insight scrape is ${t}x the plain one in time, ${c}x in CPU" \
    "(goal <= 1.2: $(meets "$t" '<=' 1.2), $(meets "$c" '<=' 1.2))"
done

[ "$CHURN_SECONDS" -gt 0 ] || exit 0
echo
echo "churn: $CHURN_RATE moves/s for $CHURN_SECONDS s under the queue, insight on (after)"
start_idle "$spool/queue" "$INSIGHT"
scrape >/dev/null
"$CHURN" run "$spool/queue" "$CHURN_RATE" "$CHURN_SECONDS" >"$W/moves" &
churn_pid=$!
PIDS+=("$churn_pid")
rm -f "$W"/t.*
while kill -0 "$churn_pid" 2>/dev/null; do
  read -r wall cpu < <(scrape)
  echo "$wall" >>"$W/t.wall"
  echo "$cpu" >>"$W/t.cpu"
done
wait "$churn_pid"
echo "  $(cat "$W/moves") moves; $(wc -l <"$W/t.wall") scrapes under churn, median" \
  "$(median <"$W/t.wall") s and $(median <"$W/t.cpu") CPU s"
sleep 2  # past the memo's settling second
scrape >/dev/null
exact "$W/reply.prom" >"$W/remembered"
kill "$MG_PID"; wait "$MG_PID" 2>/dev/null || true
start_idle "$spool/queue" "$INSIGHT"
scrape >/dev/null
exact "$W/reply.prom" >"$W/fresh"
quiet_verdict "$W/remembered" "$W/fresh" "  "
