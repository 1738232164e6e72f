#!/usr/bin/env bash
# The walk of an extra queue as an unlucky operator or an attacker meets it:
# a tree as deep as the walk goes, scraped by a crowd; and a parent directory
# swapped back and forth for a link to a directory outside the spool while the
# crowd scrapes. The daemon stays up, every reply is complete, and strace sees
# nothing outside the spool opened.
source "${E2E_LIB:-$(dirname "$0")/lib.sh}"
e2e_init

spool="$T/spool"
mkdir -p "$spool"/{maildrop,hold,incoming,active,defer}
queue_file() { printf 'C\x05sizesT\x111700000000 250000%200s' x >"$1"; }

# 16 levels of directories below deferred, two queue files at each level.
dir="$spool/deferred"
for level in $(seq 0 16); do
  mkdir -p "$dir"
  queue_file "$dir/A$level"
  queue_file "$dir/B$level"
  dir="$dir/$level"
done
deep=34

# A crowd of $1 scrapes, $2 at a time; each reply's status and, for the first
# $3 of them, its body kept as $T/reply.N.
crowd() {
  local n
  : >"$T/crowd.cfg"
  for n in $(seq 1 "$1"); do
    echo "url = \"$BASE/metrics\""
    if [ "$n" -le "$3" ]; then echo "output = \"$T/reply.$n\""; else echo 'output = "/dev/null"'; fi
  done >"$T/crowd.cfg"
  curl -s --no-progress-meter --parallel --parallel-max "$2" -K "$T/crowd.cfg" -w '%{http_code}\n' >"$T/codes" || true
}
value() { awk -v n="$2" '$1 == n { print $2 }' "$1"; }
# A reply is complete when it has the last family of the table and promtool
# reads it (its only complaint may be the "_count" names of the gauges).
complete() {
  local out rc=0
  grep -q '^postfix_collection_timestamp_seconds ' "$1" || return 1
  out=$(promtool check metrics <"$1" 2>&1) || rc=$?
  [ "$rc" -eq 0 ] || { [ "$rc" -eq 3 ] && ! grep -v 'should not have "_count" suffix' <<<"$out" | grep -q .; }
}

write_config "queues:" "  extra: [deferred]" "  message_age: true" "  spool_directory: $spool"
start_daemon
start=$(date +%s.%N)
crowd 1000 8 20
took=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')
echo "deep tree: 1000 scrapes, 8 at a time, in ${took}s"
expect_eq "deep tree: every scrape answered 200" 1000 "$(grep -c '^200$' "$T/codes")"
check "deep tree: the daemon is alive" kill -0 "$PID"
for n in 1 20; do
  expect_eq "deep tree: reply $n counts every level" "$deep" "$(value "$T/reply.$n" postfix_deferred_count)"
  expect_eq "deep tree: reply $n ages every file" "$deep" "$(value "$T/reply.$n" postfix_deferred_message_age_seconds_count)"
  check "deep tree: reply $n complete" complete "$T/reply.$n"
done
stop_daemon TERM
expect_eq "deep tree: graceful stop" 0 "$STATUS"

# deferred/B holds C/ with 4 files; outside holds a C/ as well, with 50.
rm -rf "$spool/deferred"
mkdir -p "$spool/deferred/B/C" "$T/outside/C"
for i in 1 2 3 4; do queue_file "$spool/deferred/B/C/in$i"; done
for i in $(seq 1 50); do queue_file "$T/outside/C/out$i"; done
queue_file "$spool/deferred/top"
# Swaps B for a link to outside and back until told to stop; counts rounds.
swapper() {
  python3 - "$spool/deferred" "$T/outside" "$T/stop-swapping" >"$T/rounds" <<'PY'
import os, sys
queue, outside, stop = sys.argv[1:]
b, real = os.path.join(queue, "B"), os.path.join(queue, "B.real")
rounds = 0
while not os.path.exists(stop):
    os.rename(b, real)
    os.symlink(outside, b)
    os.unlink(b)
    os.rename(real, b)
    rounds += 1
print(rounds)
PY
}

start_with_retry strace -f -qq -y -e trace=open,openat,openat2 -o "$T/trace" \
  "$MAILGAUGE_BIN" -c "$T/config.yaml"
swapper &
swapping=$!
crowd 1000 8 1000
touch "$T/stop-swapping"
wait "$swapping"
expect_eq "swapped parent: every scrape answered 200" 1000 "$(grep -c '^200$' "$T/codes")"
bad=0
counts=""
for n in $(seq 1 1000); do
  c=$(value "$T/reply.$n" postfix_deferred_count)
  # top and B/C's 4 files: B missed by a listing during a swap, or met twice
  # (as B.real, then as B again) gives 1 or 9; an outside file, 51 or more.
  case "$c" in 1 | 5 | 9) ;; *) bad=$((bad + 1)) ;; esac
  counts="$counts $c"
done
expect_eq "swapped parent: replies counting only spool files" 0 "$bad"
for n in 1 500 1000; do check "swapped parent: reply $n complete" complete "$T/reply.$n"; done
expect_eq "swapped parent: opens outside the spool" 0 "$(grep -c "$T/outside" "$T/trace" || true)"
echo "swapped parent: $(cat "$T/rounds") swaps during 1000 scrapes;" \
  "$(tr ' ' '\n' <<<"$counts" | grep -c '^1$' || true) scrapes found B away;" \
  "$(grep -cE '"B", [^)]*O_NOFOLLOW[^)]*\) = -1 (ELOOP|ENOTDIR)' "$T/trace" || true) opens met the link;" \
  "$(grep -c '/deferred/B/C>, "in' "$T/trace" || true) file heads read in B/C"
check "swapped parent: the daemon is alive" kill -0 "$PID"
# strace outlives a signal sent to it: stop the daemon it traces instead.
daemon=$(ps -o pid= --ppid "$PID" | tr -d ' ')
kill -TERM "$daemon"
STATUS=0
wait "$PID" || STATUS=$?
PID=""
expect_eq "swapped parent: graceful stop under strace" 0 "$STATUS"

e2e_finish
