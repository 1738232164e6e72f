#!/usr/bin/env bash
# The queues section over a spool made by a real Postfix (tests/fixtures):
# its figures against find's and against the arrival times Postfix reported;
# without the section, the eleven gauges alone.
source "${E2E_LIB:-$(dirname "$0")/lib.sh}"
e2e_init
fixtures="$(cd "$(dirname "${BASH_SOURCE[0]}")/../fixtures" && pwd)"

spool="$T/spool"
mkdir -p "$spool"
tar xzf "$fixtures/postfix_spool.tar.gz" -C "$spool"
TIMEOUT_HEADER=X-Prometheus-Scrape-Timeout-Seconds
value() { awk -v n="$1" '$1 == n { print $2 }' "$T/body"; }
families() { awk '$2 == "TYPE" { print $3 }' "$T/body" | tr '\n' ' '; }
# The oldest arrival time Postfix reported for a queue (postqueue -j).
oldest_arrival() {
  sed -n "s/.*\"queue_name\": \"$1\".*\"arrival_time\": \([0-9]*\).*/\1/p" "$fixtures/postfix_spool.jsonl" | sort -n | head -1
}
near() {  # near what got want tolerance
  expect_eq "$1 within $4 of $3 (got $2)" ok "$(awk -v g="$2" -v w="$3" -v t="$4" 'BEGIN { d = g - w; if (d < 0) d = -d; print (d <= t ? "ok" : "off") }')"
}

write_config
start_daemon_in_spool "$spool"
curl -s -o "$T/body" "$BASE/metrics"
expect_eq "without the section: the eleven families" \
  "postfix_active_count postfix_active_size_bytes postfix_collection_timestamp_seconds postfix_defer_count postfix_defer_size_bytes postfix_hold_count postfix_hold_size_bytes postfix_incoming_count postfix_incoming_size_bytes postfix_maildrop_count postfix_maildrop_size_bytes " \
  "$(families)"
expect_eq "hold count" 12 "$(value postfix_hold_count)"
expect_eq "defer holds only hash subdirectories" 0 "$(value postfix_defer_count)"
eleven=$(families)
# A scraper's timeout changes nothing without the section.
curl -s -o "$T/body" -H "$TIMEOUT_HEADER: 10" "$BASE/metrics"
expect_eq "without the section, with a timeout: the eleven families" "$eleven" "$(families)"
stop_daemon TERM

check_reply() {  # what
  local n size ts
  n=$(find "$spool/deferred" -type f | wc -l)
  size=$(find "$spool/deferred" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
  expect_eq "$1: deferred count as find" "$n" "$(value postfix_deferred_count)"
  expect_eq "$1: deferred size as find" "$size" "$(value postfix_deferred_size_bytes)"
  expect_eq "$1: the fixture's own figures" "28 16792" "$(value postfix_deferred_count) $(value postfix_deferred_size_bytes)"
  expect_eq "$1: +Inf bucket is the count" "$n" "$(value 'postfix_deferred_message_age_seconds_bucket{le="+Inf"}')"
  expect_eq "$1: histogram count is the count" "$n" "$(value postfix_deferred_message_age_seconds_count)"
  expect_eq "$1: hold histogram count" 12 "$(value postfix_hold_message_age_seconds_count)"
  expect_eq "$1: corrupt is empty" 0 "$(value postfix_corrupt_count)"
  ts=$(awk -v t="$(value postfix_collection_timestamp_seconds)" 'BEGIN { printf "%d", t }')
  near "$1: deferred oldest age" "$(value postfix_deferred_oldest_message_age_seconds)" "$((ts - $(oldest_arrival deferred)))" 2
  near "$1: hold oldest age" "$(value postfix_hold_oldest_message_age_seconds)" "$((ts - $(oldest_arrival hold)))" 2
  expect_not_contains "$1: defer has no age (delay logs)" "$T/body" "postfix_defer_message_age_seconds"
}

write_config "queues:" "  extra: [deferred, corrupt]" "  message_age: true"
start_daemon_in_spool "$spool"
curl -s -o "$T/body" "$BASE/metrics"
check_reply "section on"
promtool_accepts() {
  local out rc=0
  out=$(promtool check metrics <"$1" 2>&1) || rc=$?
  [ "$rc" -eq 0 ] || { [ "$rc" -eq 3 ] && ! grep -v 'should not have "_count" suffix' <<<"$out" | grep -q .; }
}
check "promtool accepts the reply" promtool_accepts "$T/body"
plain=$(families)
expect_not_contains "no timeout: no age of insight" "$T/body" postfix_queue_insight_age_seconds

# With the scraper's timeout: the first full scan may end after the first
# replies, which then hold the counts alone; once one has ended, its figures
# and their age.
insight_came() {
  curl -s -o "$T/body" -H "$TIMEOUT_HEADER: 10" "$BASE/metrics" &&
    grep -q '^postfix_queue_insight_age_seconds ' "$T/body"
}
check "a reply with a timeout brings the insight and its age" wait_until 30 insight_came
check_reply "timeout"
expect_eq "timeout: the families and the age of insight" \
  "$(tr ' ' '\n' <<<"$plain postfix_queue_insight_age_seconds" | grep . | sort | tr '\n' ' ')" \
  "$(families | tr ' ' '\n' | grep . | sort | tr '\n' ' ')"
expect_eq "timeout: the age is a number of seconds, not negative" ok \
  "$(awk -v a="$(value postfix_queue_insight_age_seconds)" 'BEGIN { print (a ~ /^[0-9.e+-]+$/ && a >= 0 ? "ok" : "bad " a) }')"
check "promtool accepts the reply with a timeout" promtool_accepts "$T/body"
# A timeout that is no number of seconds is one not sent.
for bad in garbage -5 NaN 1e3 0; do
  curl -s -o "$T/body" -H "$TIMEOUT_HEADER: $bad" "$BASE/metrics"
  expect_eq "timeout \"$bad\": as without one" "$plain" "$(families)"
done
stop_daemon TERM

# Another spool root, no mount namespace needed.
write_config "queues:" "  extra: [deferred, corrupt]" "  message_age: true" "  spool_directory: $spool"
start_daemon
curl -s -o "$T/body" "$BASE/metrics"
check_reply "spool_directory"
expect_eq "spool_directory: hold count" 12 "$(value postfix_hold_count)"
readable() { awk '$1 ~ /^postfix_queue_readable\{/ { print $1, $2 }' "$T/body" | sort | tr '\n' ' '; }
expect_eq "every measured queue readable" \
  "$(printf 'postfix_queue_readable{queue="%s"} 1 ' active corrupt defer deferred hold incoming maildrop)" \
  "$(readable)"
stop_daemon TERM

# A misspelt extra queue: its families absent, and said so per queue.
write_config "queues:" "  extra: [deffered]" "  spool_directory: $spool"
start_daemon
curl -s -o "$T/body" "$BASE/metrics"
expect_not_contains "misspelt: no families of its own" "$T/body" "postfix_deffered_count"
expect_eq "misspelt: unreadable, the others readable" \
  "$(printf 'postfix_queue_readable{queue="%s"} %s ' active 1 defer 1 deffered 0 hold 1 incoming 1 maildrop 1)" \
  "$(readable)"
stop_daemon TERM

e2e_finish
