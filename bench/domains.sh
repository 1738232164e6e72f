#!/usr/bin/env bash
# Messages per recipient domain and deferred recipients per DSN status.
# 1. MESSAGES (100k) deferred messages to DOMAINS (5,000) domains, a delay log
#    each, domains and reasons on: the scrape on one CPU against the floor of
#    the same system calls on one thread (getdents64 + fstatat, openat, one
#    16 KiB read and close of every queue file and delay log); RSS when idle
#    and at its peak.
# 2. BIG (1M) messages to about as many distinct domains, ten planted domains
#    at 1% of the messages each: RSS idle and peak, and the ten named with
#    their exact counts.
# SMALL_SPOOL, BIG_SPOOL: spools made beforehand by domain_spool with the same
# arguments, used (and kept) instead of making them here.
source "$(dirname "$0")/common.sh"
DOMTOOL=${DOMAIN_SPOOL:-build/release/bench/domain_spool}
MESSAGES=${MESSAGES:-100000}
DOMAINS=${DOMAINS:-5000}
BIG=${BIG:-1000000}
RUNS=${RUNS:-5}
CONFIG=$'queues:\n  extra: [deferred]\n  domains:\n    queues: [deferred]\n    top: 10\n  defer_reasons: true'

spool=${SMALL_SPOOL:-$W/small}
if [ -z "${SMALL_SPOOL:-}" ]; then
  mkdir -p "$spool"/{maildrop,hold,incoming,active}
  "$DOMTOOL" make "$spool" "$MESSAGES" "$DOMAINS" 0 1
fi
"$DOMTOOL" floor "$spool" 1 >/dev/null
floor=$(taskset -c 0 "$DOMTOOL" floor "$spool" "$RUNS")
start_idle "$spool" "$CONFIG"
sleep 0.5
idle=$(rss_kb "$MG_PID")
taskset -a -p -c 0 "$MG_PID" >/dev/null
one=$(for _ in $(seq "$RUNS"); do curl -s -o "$W/last.prom" -w '%{time_total}\n' "$MG_URL"; done | median)
peak=$(hwm_kb "$MG_PID")
printf '%s messages, %s domains, logs: floor %.3f s, scrape on 1 CPU %.3f s (%sx); RSS idle %s kB, peak %s kB (+%s kB)\n' \
  "$MESSAGES" "$DOMAINS" "$floor" "$one" "$(ratio "$one" "$floor")" "$idle" "$peak" "$((peak - idle))"
grep -E '^postfix_deferred_(count|domain_messages\{domain="other"\}|recipients_by_status)' "$W/last.prom" | sed 's/^/  /'
kill "$MG_PID"; wait 2>/dev/null || true
[ -n "${SMALL_SPOOL:-}" ] || rm -rf "$spool"

spool=${BIG_SPOOL:-$W/big}
if [ -z "${BIG_SPOOL:-}" ]; then
  mkdir -p "$spool"/{maildrop,hold,incoming,active}
  "$DOMTOOL" make "$spool" "$BIG" "$BIG" 10 0
fi
start_idle "$spool" "$CONFIG"
sleep 0.5
idle=$(rss_kb "$MG_PID")
t=$(curl -s -o "$W/last.prom" -w '%{time_total}\n' "$MG_URL")
peak=$(hwm_kb "$MG_PID")
printf '%s messages, ~%s domains, 10 planted at 1%%: scrape %.2f s; RSS idle %s kB, peak %s kB (+%s kB)\n' \
  "$BIG" "$BIG" "$t" "$idle" "$peak" "$((peak - idle))"
want=$((BIG / 100))
named=$(grep -c "^postfix_deferred_domain_messages{domain=\"planted[0-9]\.example\"} $want\$" "$W/last.prom" || true)
echo "  planted domains named with exactly $want messages: $named of 10"
grep '^postfix_deferred_domain_messages{' "$W/last.prom" | sed 's/^/  /'
kill "$MG_PID"; wait 2>/dev/null || true
