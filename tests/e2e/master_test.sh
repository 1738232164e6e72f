#!/usr/bin/env bash
# Is Postfix itself running: postfix_master_up from the spool's pid file and a
# signal-0 probe, postfix_info from postconf at start and the master's start
# line in the mail log; both only with the queue section or the mail log.
source "${E2E_LIB:-$(dirname "$0")/lib.sh}"
e2e_init
SLEEPER=""
trap '[ -z "$SLEEPER" ] || kill -KILL "$SLEEPER" 2>/dev/null || true; e2e_cleanup' EXIT
mkdir -p "$T/spool"/{maildrop,hold,incoming,active,defer,pid} "$T/bin" "$T/decoy" "$T/etc"
# A postconf that answers only the question the daemon should ask, in the
# command_directory of the main.cf the daemon sees as /etc/postfix/main.cf.
cat >"$T/bin/postconf" <<'SH'
#!/bin/sh
[ "$*" = "-d -h mail_version" ] && echo 3.8.4 || echo 6.6.6
SH
echo "command_directory = $T/bin" >"$T/etc/main.cf"
# PATH is the environment's to choose, never where postconf is looked for.
printf '#!/bin/sh\necho 6.6.6\n' >"$T/decoy/postconf"
chmod 755 "$T/bin/postconf" "$T/decoy/postconf"
export PATH="$T/decoy:$PATH"

# The daemon with $T/etc over /etc/postfix, and the spool DIR over
# /var/spool/postfix when one is given, in a mount namespace of its own.
start_daemon_in_etc() {
  mkdir -p /etc/postfix /var/spool/postfix
  start_with_retry unshare --mount -- bash -c 'mount --make-rprivate / && mount --bind "$0" /etc/postfix &&
    { [ -z "$1" ] || mount --bind "$1" /var/spool/postfix; } && shift && exec "$@"' \
    "$T/etc" "${1:-}" "$MAILGAUGE_BIN" -c "$T/config.yaml"
}

scrape() { curl -s -o "$T/body" "$BASE/metrics"; }
# The sample lines of a family, sorted.
samples() {
  scrape
  grep -E "^$1(\{| )" "$T/body" | sort || true
}
up_is() { [ "$(samples postfix_master_up)" = "postfix_master_up $1" ]; }
info_is() { [ "$(samples postfix_info)" = "postfix_info{version=\"$1\"} 1" ]; }
write_pid() { printf '%32d\n' "$1" >"$T/spool/pid/master.pid"; }

# --- Neither section: neither family, nothing said -------------------------------------
write_config
start_daemon
scrape
expect_not_contains "no postfix_master_up without queues: or maillog:" "$T/body" "postfix_master_up"
expect_not_contains "no postfix_info without queues: or maillog:" "$T/body" "postfix_info"
stop_daemon TERM
expect_not_contains "nothing said of the master" "$T/stderr" "postfix_master_up"

# --- queues: given, master down, then up, then dead -------------------------------------
write_config "queues:" "  spool_directory: $T/spool"
start_daemon_in_etc
check "no pid file: down" wait_until 10 up_is 0
check "postconf's version" info_is 3.8.4
scrape
scrape
expect_eq "one line for the missing pid file, whatever the scrapes" 1 \
  "$(grep -c "postfix_master_up 0: open $T/spool/pid/master.pid: no such file or directory" "$T/stderr")"

sleep 600 &
SLEEPER=$!
write_pid "$SLEEPER"
check "the pid of a live process: up" wait_until 10 up_is 1
kill -KILL "$SLEEPER"
wait "$SLEEPER" 2>/dev/null || true
dead=$SLEEPER
SLEEPER=""
check "the pid of a dead process: down" wait_until 10 up_is 0
echo "-5" >"$T/spool/pid/master.pid"
check "a negative pid: down" wait_until 10 up_is 0
expect_contains "the dead pid said once" "$T/stderr" "postfix_master_up 0: no process has pid $dead"
expect_contains "the malformed file said" "$T/stderr" "does not hold a pid"
check "the daemon outlived it all" kill -0 "$PID"
stop_daemon TERM
expect_eq "the daemon stops cleanly" 0 "$STATUS"

# --- maillog: alone: the master's start line wins over postconf -------------------------
log=$T/mail.log
: >"$log"
write_config "maillog:" "  path: $log"
# The default spool, with this test's pid file in it.
echo "$$" >"$T/spool/pid/master.pid"
start_daemon_in_etc "$T/spool"
check "the mail log alone publishes the master's state" wait_until 10 up_is 1
check "postconf's version first" info_is 3.8.4
lines_read() { scrape; grep -q "^postfix_log_lines_total{service=\"$1\"} $2\$" "$T/body"; }
forged="daemon started -- version 6.6.6, configuration /etc/postfix"
echo "Dec 16 03:12:14 mx postfix/smtpd[7]: NOQUEUE: reject: RCPT from unknown[192.0.2.1]: 554 5.7.1 <a@b>: Relay access denied; from=<$forged> to=<a@b> proto=ESMTP helo=<x>" >>"$log"
echo "Dec 16 03:12:14 mx postfix/smtpd[7]: $forged" >>"$log"
check "forged lines read" wait_until 10 lines_read smtpd 2
check "a forged start line sets nothing" info_is 3.8.4
echo "Dec 16 03:12:14 mx postfix/master[31437]: daemon started -- version 3.9.1, configuration /etc/postfix" >>"$log"
check "the master's start line wins" wait_until 10 info_is 3.9.1
stop_daemon TERM
expect_eq "the daemon stops cleanly" 0 "$STATUS"

e2e_finish
