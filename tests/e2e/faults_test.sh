#!/usr/bin/env bash
# Faults an operator meets: standard error whose reader is gone, a full disk
# under the log file, a log directory removed while the daemon runs, and
# settings that would burn a core or rotate at every line. Runs in a mount
# namespace of its own, so the tiny file systems it mounts vanish with it.
if [ -z "${FAULTS_PRIVATE_MOUNTS:-}" ]; then
  exec unshare --mount -- env FAULTS_PRIVATE_MOUNTS=1 bash "$0" "$@"
fi
source "${E2E_LIB:-$(dirname "$0")/lib.sh}"
mount --make-rprivate /
e2e_init

# A log line as the file holds it, ending in its line feed.
LINE_RE='^\[(DEBUG|INFO|WARNING|ERROR)\] [0-9T:.+Z-]+  \[[^]]+\]:  '

# --- standard error on a pipe nobody reads: a line there costs the line only --
spool="$T/spool"
mkdir -p "$spool"/{maildrop,incoming,active,defer}  # no hold: each scrape writes two lines on stderr
mkfifo "$T/errpipe"
cat "$T/errpipe" >/dev/null &
reader=$!
write_config
E2E_STDERR="$T/errpipe" start_daemon_in_spool "$spool"
kill "$reader"
wait "$reader" 2>/dev/null || true
for i in 1 2; do
  expect_eq "scrape $i with standard error gone" 200 "$(curl -s -o "$T/body" -w '%{http_code}' "$BASE/metrics")"
done
check "daemon alive after writing to a broken pipe" kill -0 "$PID"
expect_not_contains "hold family left out" "$T/body" "postfix_hold_count"
stop_daemon TERM
expect_eq "exit status after broken-pipe writes" 0 "$STATUS"

# --- a full disk: no part of a line in the file, the refused lines on stderr ----
# Two pages: one for a filler, one for the log file, which has 50 bytes of it
# left. The first line of the run crosses into the missing page.
small="$T/small"
mkdir -p "$small"
mount -t tmpfs -o size=8k,mode=0755 tmpfs "$small"
head -c 4096 /dev/zero >"$small/fill"
{ head -c 4045 /dev/zero | tr '\0' x; echo; } >"$small/exporter.log"
cp "$small/exporter.log" "$T/before.log"
write_config
sed -i "s|log_path: .*|log_path: $small/exporter.log|" "$T/config.yaml"
start_daemon
stop_daemon TERM
expect_eq "exit status with a full log disk" 0 "$STATUS"
check "log file holds only what it held before" cmp -s "$T/before.log" "$small/exporter.log"
reports=$(grep -c "^Failed to write to log, write $small/exporter.log: no space left on device$" "$T/stderr" || true)
check "refusals reported ($reports)" test "$reports" -ge 5
# Every report is followed by the line it is about, whole.
check "each report followed by its line" awk -v re="$LINE_RE" '
  want { if ($0 !~ re) exit 1; want = 0; next }
  /^Failed to write to log, / { want = 1; n++ }
  END { exit (want || n == 0) }' "$T/stderr"
for line in "Server is running on 127.0.0.1:$PORT" "Server gracefully stopped" "Exit exporter server completed"; do
  check "refused line on stderr: $line" grep -Eq "${LINE_RE}${line}\$" "$T/stderr"
done
umount "$small"

# --- a log directory removed while the daemon runs is made again ----------------
write_config
sed -i "s|log_path: .*|log_path: $T/logs/daily/exporter.log|" "$T/config.yaml"
start_daemon
check "log file started" test -s "$T/logs/daily/exporter.log"
rm -rf "$T/logs"
stop_daemon TERM
expect_eq "exit status after the log directory went" 0 "$STATUS"
expect_eq "directory made again with mode 755" 755 "$(stat -c %a "$T/logs/daily" 2>/dev/null)"
check "stop lines in the new file" grep -Eq "${LINE_RE}Server gracefully stopped$" "$T/logs/daily/exporter.log"
expect_not_contains "nothing refused" "$T/stderr" "Failed to write to log"

# --- a negative max_age is refused before anything listens --------------------
rm -rf "$T/log"
write_config
sed -i "s|max_age: .*|max_age: -1h|" "$T/config.yaml"
STATUS=0
timeout 10 "$MAILGAUGE_BIN" -c "$T/config.yaml" >"$T/stdout" 2>"$T/stderr" || STATUS=$?
expect_eq "exit status for max_age -1h" 1 "$STATUS"
expect_eq "final error text for max_age -1h" "negative log max age: -1h0m0s" "$(tail -n1 "$T/stderr")"
expect_contains "refusal logged" "$T/stderr" 'level=error msg="Invalid log max age: negative log max age: -1h0m0s"'
expect_eq "SetUp error logged twice" 2 \
  "$(grep -cF 'level=error msg="SetUp error: negative log max age: -1h0m0s"' "$T/stderr")"
check "no log file for max_age -1h" test ! -e "$T/log/exporter.log"

# --- a refill interval of 1ns keeps the rate without spinning a core ------------
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
write_config
start_daemon --use_ratelimit --rate_limit_interval=1ns --rate_limit_size=100
for i in 1 2 3; do
  expect_eq "scrape $i at 1ns refill" 200 "$(curl -s -o /dev/null -w '%{http_code}' "$BASE/metrics")"
done
before=$(cpu_ticks "$PID")
sleep 2
spent=$(($(cpu_ticks "$PID") - before))
hz=$(getconf CLK_TCK)
echo "CPU of an idle daemon at 1ns refill: $spent ticks of 1/$hz s in 2 s"
# A spinning refill thread takes a core (2 s here), or a fair share of a busy one.
check "idle daemon at 1ns refill nearly idle ($spent ticks)" test "$spent" -lt $((hz / 4))
stop_daemon TERM
expect_eq "exit status at 1ns refill" 0 "$STATUS"

e2e_finish
