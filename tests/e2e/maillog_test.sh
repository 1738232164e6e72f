#!/usr/bin/env bash
# The mail log section: the daemon following a copy of a real Postfix's log
# (tests/fixtures), written line by line, and the same log as a journal file
# written by systemd-journal-remote, reports what grep counts; bad input (a
# directory, a FIFO, garbage, a 10 MiB line, permission denied, removal,
# truncation, an unreadable journal) is a clear line, never a crash, and the
# queue gauges keep answering. Without the section, nothing changes.
source "${E2E_LIB:-$(dirname "$0")/lib.sh}"
e2e_init
fixtures="$(cd "$(dirname "${BASH_SOURCE[0]}")/../fixtures" && pwd)"
chmod 755 "$T"
mkdir -p "$T/spool"/{maildrop,hold,incoming,active,defer}
log="$T/mail.log"

scrape() { curl -s -o "$T/body" "$BASE/metrics"; }
# The sum of every series of a family (or the one series named with labels).
value() {
  scrape
  awk -v n="$1" '$1 == n || index($1, n "{") == 1 { s += $2; found = 1 } END { if (found) printf "%.0f\n", s }' "$T/body"
}
await() {  # await what family want
  local got=""
  for _ in $(seq 1 100); do
    got=$(value "$2")
    [ "$got" = "$3" ] && break
    sleep 0.1
  done
  expect_eq "$1" "$3" "$got"
}
await_line() {  # await what text: the text on standard error
  wait_until 10 grep -qF -- "$2" "$T/stderr" || true
  expect_contains "$1" "$T/stderr" "$2"
}
maillog_lines() { grep -c '^[0-9/]* [0-9:]* maillog: ' "$T/stderr" || true; }
queues_answer() { scrape && grep -q '^postfix_hold_count 0$' "$T/body"; }

# Every line of the counts file against the reply: same value, or for a line
# without labels the sum of the family's series; sums of floats to 1e-9.
matches_counts() {
  python3 - "$fixtures/postfix_mail_counts.txt" "$T/body" <<'PY'
import re, sys
sample = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
def labels(text):
    return frozenset(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', text or ""))
got = {}
for line in open(sys.argv[2]):
    m = sample.match(line.strip())
    if m and not line.startswith("#"):
        got[(m[1], labels(m[2]))] = float(m[3])
bad = 0
for line in open(sys.argv[1]):
    m = sample.match(line.strip())
    if not m or line.startswith("#"):
        continue
    name, want = m[1], float(m[3])
    if m[2]:
        have = got.get((name, labels(m[2])))
    else:
        series = [v for (n, _), v in got.items() if n == name]
        have = sum(series) if series else None
    if have is None or abs(have - want) > 1e-9 * max(1.0, abs(want)):
        print(f"  {line.strip()}: the daemon says {have}", file=sys.stderr)
        bad += 1
sys.exit(1 if bad else 0)
PY
}

total=$(grep -c . "$fixtures/postfix_mail.log")

# Without the section: the queue families alone, no word of a mail log, no
# inotify descriptor.
write_config
start_daemon_in_spool "$T/spool"
scrape
expect_eq "without the section: the eleven families" \
  "postfix_active_count postfix_active_size_bytes postfix_collection_timestamp_seconds postfix_defer_count postfix_defer_size_bytes postfix_hold_count postfix_hold_size_bytes postfix_incoming_count postfix_incoming_size_bytes postfix_maildrop_count postfix_maildrop_size_bytes " \
  "$(awk '$2 == "TYPE" { print $3 }' "$T/body" | tr '\n' ' ')"
# unshare and bash exec the daemon: $PID is the daemon itself.
expect_eq "without the section: no inotify descriptor" 0 \
  "$(ls -l /proc/"$PID"/fd | grep -c inotify || true)"
stop_daemon TERM
expect_not_contains "without the section: no word of it" "$T/stderr" "maillog"

# The real log, written line by line into a file that does not exist yet.
write_config "maillog:" "  path: $log"
start_daemon_in_spool "$T/spool"
await "the source is down until the file exists" postfix_maillog_source_up 0
while IFS= read -r line; do printf '%s\n' "$line" >>"$log"; done <"$fixtures/postfix_mail.log"
await "every line of the log counted" postfix_log_lines_total "$total"
check "the file: every family as grep counts it" matches_counts
expect_eq "the file: the source is up" 1 "$(value postfix_maillog_source_up)"
promtool_accepts() {
  local out rc=0
  out=$(promtool check metrics <"$T/body" 2>&1) || rc=$?
  [ "$rc" -eq 0 ] || { [ "$rc" -eq 3 ] && ! grep -v 'should not have "_count" suffix\|counter metrics should have "_total" suffix' <<<"$out" | grep -q .; }
}
check "promtool accepts the reply" promtool_accepts

# Bad input into the same file.
count=$total
head -c 65536 /dev/urandom | tr '\n' x >>"$log"
printf '\n' >>"$log"
count=$((count + 1))
head -c $((10 * 1024 * 1024)) /dev/zero | tr '\0' a >>"$log"  # 10 MiB, no newline yet
printf '\nDec 15 13:58:22 fixture postfix/qmgr[1]: ABC: removed\n' >>"$log"
count=$((count + 2))
await "garbage and a 10 MiB line: one line each" postfix_log_lines_total "$count"
rss=$(awk '/^VmHWM/ { print $2 }' /proc/"$PID"/status)
check "memory stayed bounded under a 10 MiB line (peak ${rss} kB)" test "$rss" -lt 400000
printf 'Dec 15 13:58:22 fixture postfix/smtpd[1]: NOQUEUE: reject: RCPT from x[192.0.2.1]: 550 5.7.1 <a@b>: \xff\xfe bad \xc3' >>"$log"
printf '\nDec 15 13:58:22 fixture postfix/smtpd[1]: connect from cut' >>"$log"  # cut mid-record
printf 'Dec 15 13:58:22 fixture postfix/smtpd[1]: connect from x[192.0.2.1]\n' >>"$log"
count=$((count + 2))
await "invalid UTF-8 and a line cut mid-record" postfix_log_lines_total "$count"
check "promtool accepts the reply after invalid UTF-8" promtool_accepts

: >"$log"  # truncated under the reader
printf 'Dec 15 13:58:22 fixture postfix/qmgr[1]: DEF: removed\n' >>"$log"
count=$((count + 1))
await "truncated: read again from its start" postfix_log_lines_total "$count"

rm "$log"
await "removed: the source goes down" postfix_maillog_source_up 0
expect_contains "removed: said on standard error" "$T/stderr" "maillog: open $log: no such file or directory"
printf 'Dec 15 13:58:22 fixture postfix/qmgr[1]: 123: removed\n' >"$log"
count=$((count + 1))
await "re-created: read from its start" postfix_log_lines_total "$count"
await "re-created: up again" postfix_maillog_source_up 1

for kind in directory FIFO; do
  rm -f "$log"
  if [ "$kind" = directory ]; then mkdir "$log"; else mkfifo "$log"; fi
  await "a $kind: the source goes down" postfix_maillog_source_up 0
  expect_contains "a $kind: a clear line" "$T/stderr" "maillog: $log is not a regular file but a $kind"
  check "a $kind: the queue gauges answer" queues_answer
  rm -rf "$log"
  printf 'Dec 15 13:58:22 fixture postfix/qmgr[1]: 456: removed\n' >"$log"
  count=$((count + 1))
  await "after the $kind: a file again" postfix_log_lines_total "$count"
done

# Rotation by rename and by removal, the writer switching late: its lines to
# the old file after the new one came still count.
rline='Dec 15 13:58:22 fixture postfix/qmgr[1]: 789: removed'
for how in rename remove; do
  exec 3>>"$log"
  printf '%s\n' "$rline" >&3
  count=$((count + 1))
  await "$how: before" postfix_log_lines_total "$count"
  if [ "$how" = rename ]; then mv "$log" "$log.1"; else rm "$log"; fi
  printf '%s\n' "$rline" >>"$log"
  count=$((count + 1))
  await "$how: the new file" postfix_log_lines_total "$count"
  printf '%s\n%s\n' "$rline" "$rline" >&3  # the writer, still on the old file
  exec 3>&-
  count=$((count + 2))
  await "$how: the old file read on while the writer is late" postfix_log_lines_total "$count"
  rm -f "$log.1"
done
expect_eq "rotations are no outage" 1 "$(value postfix_maillog_source_up)"

# A huge sparse file in the log's place: read from its end, said once.
truncate -s 1T "$T/huge"
mv "$T/huge" "$log"
await "a 1 TB file: skipped" postfix_maillog_skipped_bytes_total 1099511627776
expect_contains "a 1 TB file: said" "$T/stderr" "maillog: $log is a new file of 1099511627776 bytes, more than a rotation makes: read from its end, 1099511627776 bytes skipped"
printf '\n%s\n' "$rline" >>"$log"
count=$((count + 2))
await "a 1 TB file: what comes after it counted" postfix_log_lines_total "$count"

# Reads that always fail: said once, retried with back-off, not in a loop.
lines_before=$(maillog_lines)
errors_before=$(value postfix_maillog_read_errors_total)
rm "$log"
ln -s /proc/self/mem "$log"
await_line "a file whose reads fail: a clear line" "maillog: read $log: input/output error"
await "a file whose reads fail: down" postfix_maillog_source_up 0
# A window of time is the measure here: back-off allows a few retries in it, a loop thousands.
sleep 2
errors=$(( $(value postfix_maillog_read_errors_total) - errors_before ))
check "a file whose reads fail: retried with back-off ($errors retries in 2 s)" test "$errors" -ge 1 -a "$errors" -le 10
expect_eq "a file whose reads fail: one line" $((lines_before + 1)) "$(maillog_lines)"
rm "$log"
printf '%s\n' "$rline" >"$log"
count=$((count + 1))
await "a file again after failed reads" postfix_log_lines_total "$count"
stop_daemon TERM
expect_eq "stopped cleanly" 0 "$STATUS"

# The same log as a journal file, written after the daemon started.
to_export() {
  python3 - "$1" "$2" <<'PY'
import re, sys
line_re = re.compile(r'^\w{3} +\d+ [\d:.]+ \S+ ([^\[:]+)(?:\[(\d+)\])?: (.*)$')
for n, line in enumerate(open(sys.argv[1], encoding="utf-8", errors="surrogateescape"), 1):
    m = line_re.match(line.rstrip("\n"))
    print(f"__REALTIME_TIMESTAMP={1765800000000000 + n * 1000}\n__MONOTONIC_TIMESTAMP={n * 1000}")
    print("_BOOT_ID=0123456789abcdef0123456789abcdef\nSYSLOG_FACILITY=2")
    program = m[1].split("/")[-1]
    # Who wrote it, as the journal records it: the daemons that run as
    # Postfix's mail_owner, and root's (the master, the delivery agents that
    # switch to the recipient, sendmail and postfix-script run by root).
    if program in ("master", "local", "virtual", "pipe", "sendmail", "postfix-script",
                   "postsuper"):
        print("_UID=0")
    else:
        print(f"_UID={sys.argv[2]}")
    print(f"SYSLOG_IDENTIFIER={m[1]}\n_PID={m[2]}\nMESSAGE={m[3]}\n")
PY
}
mkdir -p "$T/journal"
write_config "maillog:" "  journal: true" "  journal_directory: $T/journal"
start_daemon_in_spool "$T/spool"
await_line "an empty journal directory: down, said once" "maillog: the journal in $T/journal: no journal files in it"
expect_eq "an empty journal directory: down" 0 "$(value postfix_maillog_source_up)"
to_export "$fixtures/postfix_mail.log" "$(id -u postfix)" | /lib/systemd/systemd-journal-remote -o "$T/journal/remote.journal" - 2>/dev/null
await "the journal: up once it has files" postfix_maillog_source_up 1
await "the journal: every entry counted" postfix_log_lines_total "$total"
check "the journal: every family as grep counts it" matches_counts
expect_eq "the journal: nothing untrusted" 0 "$(value postfix_maillog_untrusted_lines_total)"
# Forged entries under Postfix's names, by uids other than root's and
# Postfix's: logger in a session, postlog, logger inside Postfix's unit (a
# .forward pipe), a copied smtpd in a user namespace (its _EXE reads
# Postfix's), Postfix's own smtpd run by nobody.
forge() {  # forge file: entries that would count as removals
  local n=0 writer
  for writer in "_UID=1000 _EXE=/usr/bin/logger _SYSTEMD_UNIT=session-2.scope" \
    "_UID=1000 _EXE=/usr/sbin/postlog" "_UID=1000 _EXE=/usr/bin/logger _SYSTEMD_UNIT=postfix@-.service" \
    "_UID=1000 _EXE=/usr/lib/postfix/sbin/smtpd" "_UID=65534 _EXE=/usr/lib/postfix/sbin/smtpd"; do
    n=$((n + 1))
    printf '%s\n' "__REALTIME_TIMESTAMP=$((1765900000000000 + n * 1000))" \
      "__MONOTONIC_TIMESTAMP=$((100000000 + n * 1000))" \
      "_BOOT_ID=0123456789abcdef0123456789abcdef" "SYSLOG_FACILITY=2" $writer \
      "SYSLOG_IDENTIFIER=postfix/qmgr" "MESSAGE=F0RGED$n: removed" ""
  done | /lib/systemd/systemd-journal-remote -o "$1" - 2>/dev/null
}
removed=$(value postfix_messages_removed_total)
forge "$T/journal/forged.journal"
await "forged entries: counted as untrusted" postfix_maillog_untrusted_lines_total 5
expect_eq "forged entries: not counted as Postfix's" "$removed" "$(value postfix_messages_removed_total)"
expect_eq "forged entries: no line counted" "$total" "$(value postfix_log_lines_total)"
stop_daemon TERM

# A journal forwarded from elsewhere, its writers not checked.
mkdir -p "$T/forwarded"
write_config "maillog:" "  journal: true" "  journal_directory: $T/forwarded" "  journal_check_writer: false"
start_daemon_in_spool "$T/spool"
await_line "a forwarded journal: down until it has files" "maillog: the journal in $T/forwarded: no journal files in it"
forge "$T/forwarded/forged.journal"
await "a forwarded journal: every entry counts" postfix_messages_removed_total 5
expect_eq "a forwarded journal: none untrusted" 0 "$(value postfix_maillog_untrusted_lines_total)"
stop_daemon TERM

# A directory that is no journal's: down, one line.
write_config "maillog:" "  journal: true" "  journal_directory: /proc"
start_daemon_in_spool "$T/spool"
await_line "/proc as the journal: a clear line" "maillog: the journal in /proc: no journal files in it"
expect_eq "/proc as the journal: down" 0 "$(value postfix_maillog_source_up)"
expect_eq "/proc as the journal: one line" 1 "$(maillog_lines)"
stop_daemon TERM

# A refused section: the mail log stays off.
write_config "maillog:" "  path: $log" "  journal_check_writer: sometimes"
start_daemon_in_spool "$T/spool"
scrape
expect_contains "a refused section: said" "$T/stderr" "Failed to parse config file"
check "a refused section: no mail-log family" bash -c "! grep -q '^postfix_maillog' '$T/body'"
expect_eq "a refused section: no inotify descriptor" 0 "$(ls -l /proc/"$PID"/fd | grep -c inotify || true)"
stop_daemon TERM

# Permission denied, as an unprivileged user: said once, retried, recovered.
mkdir -p "$T/log"
chmod 777 "$T/log"
chmod 644 "$T/config.yaml"
printf 'x\n' >"$log"
chmod 600 "$log"
write_config "maillog:" "  path: $log"
chmod 644 "$T/config.yaml"
start_with_retry setpriv --reuid=nobody --regid=nogroup --clear-groups "$MAILGAUGE_BIN" -c "$T/config.yaml"
await "permission denied: down" postfix_maillog_source_up 0
expect_contains "permission denied: a clear line" "$T/stderr" "maillog: open $log: permission denied"
for _ in $(seq 1 50); do [ "$(value postfix_maillog_read_errors_total)" -ge 3 ] && break; sleep 0.1; done
check "permission denied: retried" test "$(value postfix_maillog_read_errors_total)" -ge 3
expect_eq "permission denied: said once, not at every retry" 1 "$(maillog_lines)"
check "permission denied: the daemon answers" scrape
chmod 644 "$log"
await "readable again: up" postfix_maillog_source_up 1
stop_daemon TERM

mkdir -m 700 "$T/jdir"
write_config "maillog:" "  journal: true" "  journal_directory: $T/jdir"
chmod 644 "$T/config.yaml"
start_with_retry setpriv --reuid=nobody --regid=nogroup --clear-groups "$MAILGAUGE_BIN" -c "$T/config.yaml"
await "an unreadable journal directory: down" postfix_maillog_source_up 0
expect_contains "an unreadable journal directory: a clear line" "$T/stderr" "maillog: open $T/jdir: permission denied"
check "an unreadable journal directory: the daemon answers" scrape
stop_daemon TERM

e2e_finish
