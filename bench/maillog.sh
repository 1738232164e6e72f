#!/usr/bin/env bash
# The mail log section, measured on the Release build:
#  1. append-to-scrape latency: a line appended to the followed file, then
#     scrapes until it is counted (median and max of LATENCY_RUNS; each
#     includes one curl's own time, so it is an upper bound);
#  2. idle wake-ups: voluntary context switches of every thread of the daemon
#     over IDLE seconds with nothing written, section on against off;
#  3. scrape throughput (wrk) while 5,000 lines/s are written to the log,
#     section on against off (the writer runs in both).
source "$(dirname "$0")/common.sh"
LATENCY_RUNS=${LATENCY_RUNS:-50}
IDLE=${IDLE:-60}
RATE=${RATE:-5000}
DURATION=${DURATION:-10}
fixture="$(dirname "$0")/../tests/fixtures/postfix_mail.log"
spool="$W/spool"
mkdir -p "$spool"/{maildrop,hold,incoming,active,defer}
log="$W/mail.log"
: >"$log"

lines() { curl -s "$MG_URL" | awk '$1 ~ /^postfix_log_lines_total/ { s += $2 } END { print s + 0 }'; }
switches() {  # pid -> voluntary context switches of all its threads
  cat /proc/"$1"/task/*/status | awk '/^voluntary_ctxt_switches/ { s += $2 } END { print s }'
}
median_max() { sort -g | awk '{ a[NR] = $1 } END { printf "median %.1f ms, max %.1f ms (%d runs)", a[int((NR + 1) / 2)], a[NR], NR }'; }

echo "== append-to-scrape latency"
MG_EXTRA_CONFIG=$'maillog:\n  path: '"$log" start_mailgauge "$spool"
line=$(sed -n 5p "$fixture")
first=0
for _ in $(seq "$LATENCY_RUNS"); do
  t0=$(date +%s%N); lines >/dev/null; t1=$(date +%s%N)
  echo "$(( (t1 - t0) / 1000 ))" >>"$W/scrape_us"
  before=$(lines)
  t0=$(date +%s%N)
  printf '%s\n' "$line" >>"$log"
  n=1
  while [ "$(lines)" -le "$before" ]; do n=$((n + 1)); done
  t1=$(date +%s%N)
  [ "$n" -eq 1 ] && first=$((first + 1))
  echo "$(( (t1 - t0) / 1000 ))" >>"$W/latency_us"
done
echo "append to counted: $(awk '{ print $1 / 1000 }' "$W/latency_us" | median_max)"
echo "one scrape alone:  $(awk '{ print $1 / 1000 }' "$W/scrape_us" | median_max)"
echo "counted by the first scrape after the append: $first of $LATENCY_RUNS"
echo "== idle wake-ups over ${IDLE} s"
sleep 1
on0=$(switches "$MG_PID"); sleep "$IDLE"; on1=$(switches "$MG_PID")
kill "$MG_PID"; wait "$MG_PID" 2>/dev/null || true
MG_EXTRA_CONFIG="" start_mailgauge "$spool"
sleep 1
off0=$(switches "$MG_PID"); sleep "$IDLE"; off1=$(switches "$MG_PID")
kill "$MG_PID"; wait "$MG_PID" 2>/dev/null || true
echo "section on:  $((on1 - on0)) voluntary switches (all threads)"
echo "section off: $((off1 - off0)) voluntary switches (all threads)"

echo "== scrape throughput with ${RATE} lines/s written"
python3 - "$fixture" "$log" "$RATE" <<'PY' &
import sys, time
lines = open(sys.argv[1], "rb").read().splitlines(keepends=True)
rate = int(sys.argv[3]); batch = max(1, rate // 100)
with open(sys.argv[2], "ab", buffering=0) as out:
    i, start, sent = 0, time.monotonic(), 0
    while True:
        out.write(b"".join(lines[(i + k) % len(lines)] for k in range(batch)))
        i += batch; sent += batch
        delay = start + sent / rate - time.monotonic()
        if delay > 0:
            time.sleep(delay)
PY
WRITER=$!
PIDS+=("$WRITER")
rps() { wrk -t2 -c8 -d"${DURATION}s" "$MG_URL" | awk '/^Requests\/sec/ { print $2 }'; }
MG_EXTRA_CONFIG="" start_mailgauge "$spool"
off=$(rps)
kill "$MG_PID"; wait "$MG_PID" 2>/dev/null || true
MG_EXTRA_CONFIG=$'maillog:\n  path: '"$log" start_mailgauge "$spool"
sleep 1
before=$(lines)
on=$(rps)
after=$(lines)
kill "$MG_PID"; wait "$MG_PID" 2>/dev/null || true
kill "$WRITER"
echo "section off: $off req/s"
echo "section on:  $on req/s, ratio on/off $(ratio "$on" "$off"); $(( (after - before) / (DURATION) )) lines/s counted meanwhile"
