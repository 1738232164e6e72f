#!/usr/bin/env bash
# The configured logger as an operator sees it: the log file of a running
# daemon, the level setting, and a maximum log size that cannot be read.
source "${E2E_LIB:-$(dirname "$0")/lib.sh}"
e2e_init
umask 022
LOG="$T/log/exporter.log"
# level, time, two blanks, call site, colon: the default line template
TEMPLATE='^\[(ERROR|WARNING|INFO|DEBUG)\] [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?(Z|[+-][0-9]{2}:[0-9]{2})  \[[^]]+\.cpp:[0-9]+\]: '

set_log_key() {  # set_log_key key value: replace one key of the log section
  sed -i "s|^  $1: .*|  $1: $2|" "$T/config.yaml"
}

# --- set-up lines go to the log file, in the template, from the missing directory on
write_config
start_daemon
check "log directory created with mode 0755" test "$(stat -c %a "$T/log")" = 755
check "log file created" test -s "$LOG"
check "every log line in the template form" \
  bash -c '! grep -Ev "$0" "$1"' "$TEMPLATE" "$LOG"
check "listening announced with its call site" \
  grep -Eq "^\[INFO\] \S+  \[[^]]+\.cpp:[0-9]+\]:  Server is running on 127\.0\.0\.1:$PORT$" "$LOG"
# the same wherever the tree was built
check "call sites relative to the source tree" \
  grep -Eq "^\[INFO\] \S+  \[src/server/[a-z_]+\.cpp:[0-9]+\]:  Server is running on" "$LOG"
expect_contains "run line" "$LOG" "]:  Runing  mailgauge"
expect_contains "start-up form before setupLog" "$T/stderr" 'level=info msg="mailgauge version: 1.0.0\n"'
expect_not_contains "nothing after setupLog on standard error" "$T/stderr" "Server is running on"
stop_daemon TERM
expect_eq "exit status" 0 "$STATUS"
expect_contains "stop lines appended" "$LOG" "]:  Exit exporter server completed"

# --- a second start appends to the same file, its lines kept ---------------------
before=$(grep -c "Server is running on" "$LOG")
cp "$LOG" "$T/first-run.log"
start_daemon
stop_daemon TERM
expect_eq "second run appended" $((before + 1)) "$(grep -c "Server is running on" "$LOG")"
check "first run's lines kept at the start" cmp -s -n "$(stat -c %s "$T/first-run.log")" "$T/first-run.log" "$LOG"

# --- a log path on a named pipe without a reader: refused, the daemon serves -----
rm -rf "$T/log"
mkdir "$T/log"
mkfifo "$LOG"
write_config
start_daemon
expect_eq "health check with the log on a pipe" 200 \
  "$(curl -s -m 10 -o /dev/null -w '%{http_code}' "$BASE/healthz")"
expect_eq "scrape with the log on a pipe" 200 \
  "$(curl -s -m 10 -o /dev/null -w '%{http_code}' "$BASE/metrics")"
stop_daemon TERM
expect_eq "exit status with the log on a pipe" 0 "$STATUS"
expect_contains "pipe refused on standard error" "$T/stderr" \
  "Failed to write to log, open $LOG: not a regular file (named pipe)"
check "refused lines follow on standard error" \
  grep -Eq "^\[INFO\] \S+  \[[^]]+\.cpp:[0-9]+\]:  Server is running on 127\.0\.0\.1:$PORT$" "$T/stderr"
check "still a pipe" test -p "$LOG"

# --- an unknown level: threshold warn and two warnings in the log file ----------
rm -rf "$T/log"
write_config
set_log_key level '" Info"'
start_daemon
stop_daemon TERM
check "unknown level warned" \
  grep -Eq "^\[WARNING\] \S+  \[[^]]+\.cpp:[0-9]+\]:  unknown log level:  info, use default level: warn$" "$LOG"
expect_contains "supported levels listed" "$LOG" "]:  support level is [debug,info,warn]"
expect_not_contains "info dropped at warn" "$LOG" "Server is running on"

# --- a maximum size that cannot be read: status 1, every line on standard error --
for case in "10XB|unhandled size name: xb" "20EB|too large: 20EB" \
  "-1MB|invalid size \"-1MB\": it must begin with a number" \
  "10EB|too large for a log size: 10EB (at most 9223372036854775807 bytes)"; do
  size=${case%%|*}
  err=${case#*|}
  rm -rf "$T/log"
  write_config
  set_log_key max_size "\"$size\""
  STATUS=0
  timeout 10 "$MAILGAUGE_BIN" -c "$T/config.yaml" >"$T/stdout" 2>"$T/stderr" || STATUS=$?
  expect_eq "exit status for max_size $size" 1 "$STATUS"
  expect_eq "final error text for $size" "$err" "$(tail -n1 "$T/stderr")"
  quoted=$(printf '%s' "$err" | sed 's/\\/\\\\/g; s/"/\\"/g')
  expect_contains "parse failure logged for $size" "$T/stderr" "level=error msg=\"Parsing log size failed: $quoted\""
  expect_eq "SetUp error logged twice for $size" 2 \
    "$(grep -cF "level=error msg=\"SetUp error: $quoted\"" "$T/stderr")"
  check "no log file for $size" test ! -e "$LOG"
  check "nothing listened for $size" bash -c '! (exec 3<>"/dev/tcp/127.0.0.1/$0") 2>/dev/null' "$PORT"
done

e2e_finish
