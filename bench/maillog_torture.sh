#!/usr/bin/env bash
# The mail-log file source under rotation, measured on the Release build.
# Each phase (MODES, all four by default) writes RATE lines/s for DURATION s of real Postfix lines and
# compares the lines the daemon counted with the lines written:
#  1. rename: the log renamed to .1 every second, the writer going on in the
#     old file for a random 0-1 s before it reopens the name (a syslog daemon
#     waiting for logrotate's postrotate);
#  2. delete-and-recreate: the same with the log removed instead of renamed;
#  3. a read error: at each rotation the name holds a link to /proc/self/mem
#     (every read fails with EIO) for 0.5 s before the writer makes a new file;
#  4. copytruncate every second (copy to .1, truncate in place, beside the
#     writer): the loss between the last read and the truncation, which no
#     reader can avoid.
# Then: CPU time while the log's reads fail for IDLE s, and how long a 1 TB
# sparse file put in the log's place takes to be skipped.
source "$(dirname "$0")/common.sh"
RATE=${RATE:-100000}
DURATION=${DURATION:-30}
IDLE=${IDLE:-10}
fixture="$(dirname "$0")/../tests/fixtures/postfix_mail.log"
spool="$W/spool"
mkdir -p "$spool"/{maildrop,hold,incoming,active,defer}
log="$W/mail.log"

counted() { curl -s "$MG_URL" | awk '$1 ~ /^postfix_log_lines_total/ { s += $2 } END { printf "%.0f\n", s }'; }
family() { curl -s "$MG_URL" | awk -v n="$1" '$1 == n { printf "%.0f\n", $2 }'; }
ticks() { awk '{ print $14 + $15 }' /proc/"$1"/stat; }  # user + system, in clock ticks

writer() {  # mode -> lines written, on standard output
  python3 - "$fixture" "$log" "$RATE" "$DURATION" "$1" <<'PY'
import os, random, sys, threading, time
lines = [l for l in open(sys.argv[1], "rb").read().splitlines(keepends=True) if l.strip()]
path, rate, duration, mode = sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
batch = max(1, rate // 200)
rng = random.Random(1)
def copytruncate():
    with open(path, "rb") as src, open(path + ".1", "wb") as dst:
        while chunk := src.read(1 << 20):
            dst.write(chunk)
    os.truncate(path, 0)
def reopen():
    return os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
fd, written, i = reopen(), 0, 0
start = time.monotonic()
next_rotation, reopen_at, old_fd = start + 1, None, None
while True:
    now = time.monotonic()
    if now - start >= duration:
        break
    if now >= next_rotation:
        next_rotation += 1
        if mode == "copytruncate":
            # Beside the writer, as logrotate is: lines written during the
            # copy are in the copy, and lost to the reader unless read first.
            threading.Thread(target=copytruncate).start()
        elif reopen_at is None:
            if mode == "rename":
                os.rename(path, path + ".1")
            elif mode == "remove":
                os.unlink(path)
            elif mode == "error":
                os.rename(path, path + ".1")
                os.symlink("/proc/self/mem", path)
            reopen_at = now + (0.5 if mode == "error" else rng.random())
    if reopen_at is not None and now >= reopen_at:
        if mode == "error":
            os.unlink(path)
        os.close(fd)
        fd, reopen_at = reopen(), None
    chunk = b"".join(lines[(i + k) % len(lines)] for k in range(batch))
    os.write(fd, chunk)
    i += batch
    written += batch
    delay = start + written / rate - time.monotonic()
    if delay > 0:
        time.sleep(delay)
os.close(fd)
print(written)
PY
}

MG_EXTRA_CONFIG=$'maillog:\n  path: '"$log"
for mode in ${MODES:-rename remove error copytruncate}; do
  rm -f "$log" "$log.1"
  : >"$log"
  start_mailgauge "$spool"
  until [ "$(family postfix_maillog_source_up)" = 1 ]; do sleep 0.1; done
  written=$(writer "$mode")
  # Settled: the count has not moved for longer than a drained file is read.
  last=-1; same=0
  while [ "$same" -lt 7 ]; do
    now=$(counted)
    if [ "$now" = "$last" ]; then same=$((same + 1)); else same=0; last=$now; fi
    sleep 1
  done
  verdict=$([ "$last" = "$written" ] && echo exact || echo "DIFFERS by $((written - last))")
  echo "$mode: written $written, counted $last: $verdict"
  kill "$MG_PID"; wait "$MG_PID" 2>/dev/null || true
done

echo "== reads that fail (a link to /proc/self/mem in the log's place)"
rm -f "$log"; ln -s /proc/self/mem "$log"
start_mailgauge "$spool"
sleep 1
t0=$(ticks "$MG_PID"); sleep "$IDLE"; t1=$(ticks "$MG_PID")
hz=$(getconf CLK_TCK)
echo "CPU over ${IDLE} s: $((t1 - t0)) ticks of 1/${hz} s: $(awk -v t=$((t1 - t0)) -v hz="$hz" -v s="$IDLE" 'BEGIN { printf "%.2f", 100 * t / hz / s }')% of a core (goal < 1%)"
echo "lines on standard error: $(grep -c 'maillog: ' "$W/mailgauge.err")"
echo "== a 1 TB sparse file put in the log's place"
rm -f "$log"; : >"$log"
until [ "$(family postfix_maillog_source_up)" = 1 ]; do sleep 0.05; done
truncate -s 1T "$W/huge"
t0=$(date +%s%N)
mv "$W/huge" "$log"
until [ "$(family postfix_maillog_skipped_bytes_total)" = 1099511627776 ]; do :; done
t1=$(date +%s%N)
echo "skipped after $(( (t1 - t0) / 1000000 )) ms (goal < 1000 ms; includes scrapes)"
kill "$MG_PID"; wait "$MG_PID" 2>/dev/null || true
