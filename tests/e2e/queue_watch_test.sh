#!/usr/bin/env bash
# `queues: watch: true` over a spool made by a real Postfix (tests/fixtures):
# after each round of changes, once they stop, every figure equals that of a
# daemon listing the same spool at each scrape; a bad reconcile period is
# refused with a clear line; the watching daemon stops at once on TERM.
source "${E2E_LIB:-$(dirname "$0")/lib.sh}"
e2e_init
fixtures="$(cd "$(dirname "${BASH_SOURCE[0]}")/../fixtures" && pwd)"

spool="$T/spool"
mkdir -p "$spool"
tar xzf "$fixtures/postfix_spool.tar.gz" -C "$spool"
section=("queues:" "  spool_directory: $spool" "  extra: [deferred]" "  message_age: true"
  "  domains:" "    queues: [deferred, active, hold]" "    top: 10" "  defer_reasons: true")

# What both replies must agree on: all but the clock, the ages it moves, and
# the watch's own gauge.
figures() {
  curl -s "$1/metrics" | grep -v '^#' | grep -v -e collection_timestamp -e 'oldest_message_age' \
    -e '_message_age_seconds_sum' -e '^postfix_queue_watch_answering' | sort
}
agree() { [ "$(figures "$BASE")" = "$(figures "$PLAIN")" ]; }

# The listing daemon: the same section without watch.
write_config "${section[@]}"
E2E_STDERR="$T/plain.stderr" start_daemon
PLAIN=$BASE PLAIN_PID=$PID
PID=""
mv "$T/config.yaml" "$T/plain.yaml"
trap 'kill -KILL "$PLAIN_PID" 2>/dev/null || true; e2e_cleanup' EXIT

write_config "${section[@]}" "  watch: true" "  watch_reconcile: 1h"
start_daemon
check "with nothing changing, the watched figures equal the listed" wait_until 60 agree
expect_eq "the fixture's deferred count" 28 "$(curl -s "$BASE/metrics" | awk '$1 == "postfix_deferred_count" { print $2 }')"
answering() { curl -s "$1/metrics" | awk '$1 ~ /^postfix_queue_watch_answering/ { print $1, $2 }' | sort; }
all_answer() {
  [ "$(answering "$BASE")" = "$(printf 'postfix_queue_watch_answering{queue="%s"} 1\n' \
    active defer deferred hold incoming maildrop)" ]
}
check "every queue is answered from its table" wait_until 60 all_answer
expect_eq "no such gauge without watch" "" "$(answering "$PLAIN")"

# A round of what Postfix does: a message arrives, goes active, is deferred
# with a delay log, one is delivered, one rewritten in place, one held.
ids=($(ls "$spool/defer/0" "$spool/defer/1" | grep -v : | grep .))
round() {
  local n=$1 msg
  msg=$(find "$spool/deferred" -type f | sort | sed -n "${n}p")
  cp "$msg" "$spool/incoming/NEW$n"
  mv "$spool/incoming/NEW$n" "$spool/active/NEW$n"
  mkdir -p "$spool/deferred/F"
  mv "$spool/active/NEW$n" "$spool/deferred/F/NEW$n"
  printf 'recipient=x@y\nstatus=4.4.%d\n\n' "$n" >"$spool/defer/0/NEW$n"
  rm -f "$spool/deferred/$(basename "$(dirname "$msg")")/$(basename "$msg")"
  printf 'tail' >>"$(find "$spool/deferred" -type f | sort | head -1)"
  mv "$(find "$spool/deferred" -type f | sort | tail -1)" "$spool/hold/"
  chmod 600 "$(find "$spool/hold" -type f | sort | head -1)"
}
for n in 1 2 3; do
  round "$n"
  check "after round $n, the watched figures equal the listed" wait_until 60 agree
done
builds() { grep -c "queue watch: $spool/deferred built from a listing" "$T/log/exporter.log" || true; }
built_before=$(builds)
rm -rf "$spool/deferred/F"
check "after a hash subdirectory went, the figures equal the listed" wait_until 60 agree
rebuilt() { [ "$(builds)" -gt "$built_before" ]; }
check "a hash subdirectory gone: deferred is built again from a listing" wait_until 60 rebuilt
rm -rf "$spool/active" && mkdir "$spool/active" && cp "$spool/hold/$(ls "$spool/hold" | head -1)" "$spool/active/A1"
check "after active was made again, the figures equal the listed" wait_until 60 agree
if ! agree; then diff <(figures "$BASE") <(figures "$PLAIN") >&2 || true; fi

# Written through a hard link outside the spool, a file changes without an
# event: the watching daemon answers from its table, so it keeps the old size
# (reconciling only hourly) until an event on the file itself comes.
deferred_size() { curl -s "$1/metrics" | awk '$1 == "postfix_deferred_size_bytes" { print $2 }'; }
victim=$(find "$spool/deferred" -type f | sort | head -1)
mkdir -p "$T/outside"
ln "$victim" "$T/outside/link"
printf '%01000d' 0 >>"$T/outside/link"
size_grew() { [ "$(deferred_size "$PLAIN")" != "$before_size" ]; }
before_size=$(deferred_size "$BASE")
check "the listing daemon sees the unseen write" wait_until 60 size_grew
expect_eq "the watching daemon answers from its table" "$before_size" "$(deferred_size "$BASE")"
chmod 640 "$victim"
check "an event on the file brings the figures back to the listed" wait_until 60 agree

stop_daemon TERM
expect_eq "the watching daemon stops cleanly on TERM" 0 "$STATUS"
kill -TERM "$PLAIN_PID"
wait "$PLAIN_PID" || true

write_config "queues:" "  spool_directory: $spool" "  watch: true" "  watch_reconcile: 1s"
start_daemon
expect_contains "a reconcile period out of range is refused" "$T/stderr" \
  "Failed to parse config file: queues: watch_reconcile 1s is out of range (10s to 24h)"
stop_daemon TERM

e2e_finish
