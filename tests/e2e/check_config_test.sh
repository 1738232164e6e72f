#!/usr/bin/env bash
# --check-config: one small configuration per mistake an operator makes, each
# found with its line and key; a good file and the packaged one pass; and
# without the flag the daemon says and does what it always did.
source "${E2E_LIB:-$(dirname "$0")/lib.sh}"
e2e_init
here=$(cd "$(dirname "$0")" && pwd)

spool=$T/spool
for q in maildrop hold incoming active defer deferred; do mkdir -p "$spool/$q"; done
: >"$T/mail.log"
: >"$T/a-file"

# A good base (a free port, the log in $T, the spool above) with the lines
# given in one section: log (from line 4), queues or the top (from line 6).
base() {  # base log|queues|top [yaml lines...]
  local section=$1; shift
  PORT=$("$here/../../scripts/free-port")
  {
    echo "port: $PORT"
    echo "log:"
    echo "  log_path: $T/log/exporter.log"
    [ "$section" != log ] || printf '  %s\n' "$@"
    echo "queues:"
    echo "  spool_directory: $spool"
    [ "$section" != queues ] || printf '  %s\n' "$@"
    [ "$section" != top ] || printf '%s\n' "$@"
  } >"$T/config.yaml"
}

run_check() {  # run_check [args...]: status in $STATUS, $T/out and $T/err
  STATUS=0
  "$MAILGAUGE_BIN" --check-config -c "$T/config.yaml" "$@" >"$T/out" 2>"$T/err" </dev/null || STATUS=$?
}

# The problems alone: neither the version line nor the count.
problems() { grep -v -e '^level=' -e ': [0-9]* problems\? found$' -e ': no problem found$' "$T/err" || true; }

# --- where an operator finds it ----------------------------------------------------
"$MAILGAUGE_BIN" -h 2>"$T/help" || true
expect_contains "in -h" "$T/help" "      --check-config  "
"$MAILGAUGE_BIN" --help-man >"$T/man" 2>/dev/null || true
expect_contains "in the manual page" "$T/man" 'check\-config'
"$MAILGAUGE_BIN" --completion-script-bash >"$T/bash" 2>/dev/null || true
expect_contains "in the bash completion" "$T/bash" "--check-config"
"$MAILGAUGE_BIN" --completion-script-zsh >"$T/zsh" 2>/dev/null || true
expect_contains "in the zsh completion" "$T/zsh" "--check-config"

# --- a good file passes, and what it prints is itself a good file -----------------
base top "maillog:" "  path: $T/mail.log"
run_check
expect_eq "status of a good file" 0 "$STATUS"
expect_eq "no problem in a good file" "" "$(problems)"
expect_eq "the verdict" "$T/config.yaml: no problem found" "$(tail -n1 "$T/err")"
expect_contains "the configuration in force names the port" "$T/out" "port: $PORT"
expect_contains "and writes out the defaults" "$T/out" "memo_max_bytes: 134217728"
cp "$T/out" "$T/config.yaml"
cp "$T/out" "$T/first-out"
run_check
expect_eq "status of the configuration in force, checked" 0 "$STATUS"
check "the configuration in force reads back to itself" cmp -s "$T/first-out" "$T/out"

# --- one fixture per mistake ------------------------------------------------------
# Each: the section, its lines (joined by |), the problem lines expected
# (joined by |, @ standing for the file), and what the case is about.
f=$T/config.yaml
while IFS=$'\t' read -r section lines want what; do
  IFS='|' read -r -a yaml <<<"${lines//\$T/$T}"
  base "$section" "${yaml[@]}"
  run_check
  expect_eq "$what: status" 1 "$STATUS"
  want=${want//@/$f}
  expect_eq "$what: problems" "${want//|/$'\n'}" "$(problems)"
  n=$(problems | wc -l)
  expect_eq "$what: the count" "$f: $n problem$([ "$n" -eq 1 ] || echo s) found" "$(tail -n1 "$T/err")"
done <<EOF
top	adress: 0.0.0.0	@:6: adress: unknown key, ignored	a misspelt key at the top
log	colour: red	@:4: log.colour: unknown key, ignored	a misspelt key in the log section
queues	colour: red	@:6: queues.colour: field colour not found in type exporter.QueuesConfig	a misspelt key in a strict section
top	metricsPath: [a]	@:6: metricsPath: cannot unmarshal !!seq into string	a malformed value
queues	message_age: maybe	@:6: queues.message_age: cannot unmarshal !!str \`maybe\` into bool	a malformed switch
queues	extra: [deffered]	@:6: queues.extra: queue $spool/deffered: no such file or directory	a misspelt extra queue
queues	watch: true|watch_reconcile: 1s	@:7: queues.watch_reconcile: queues: watch_reconcile 1s is out of range (10s to 24h)	a value replaced by its default
queues	domains: {queues: [deferred]}	@:6: queues.domains: queues: domains: queue "deferred" is not measured: not one of maildrop, hold, incoming, active, nor an extra queue	keys that do not hold together
top	maillog:|  path: \$T/mail.log|  journal: true	@:6: maillog: maillog: path and journal are both given; the mail log is read from one of the two	a mail log given twice
top	maillog:|  path: \$T/mail.log|  syslog_names: ["a b"]	@:8: maillog.syslog_names: maillog: syslog name "a b" is not a program name (letters, digits, "-", "_", ".")|@:6: maillog: the whole section is left out (no mail log is read) for the refusal above	a refused key that turns the mail log off
top	maillog:|  path: \$T/none.log	@:7: maillog.path: $T/none.log: no such file or directory	a mail log that is not there
log	max_size: 10	@:4: log.max_size: "10" has no unit, so the log rotates past 10 bytes and keeps a few lines; give one, as in 10MB or 64MiB	a size without a unit
log	max_size: ten	@:4: log.max_size: invalid size "ten": it must begin with a number; the daemon does not start	a size that cannot be read
log	max_age: -1h	@:4: log.max_age: negative log max age: -1h0m0s; the daemon does not start	a negative age
log	level: verbose	@:4: log.level: "verbose" is not debug, info or warn: the daemon logs at warn, with two warnings	a level replaced by warn
top	metricsPath: metrics	@:6: metricsPath: invalid metrics path "metrics": it must be a clean path beginning with "/" and differ from /healthz, / and /favicon.ico; the daemon does not start	a metrics path the daemon refuses
EOF

# --- what the file alone does not show ----------------------------------------------
base top
rm -f "$T/none.yaml"
STATUS=0
"$MAILGAUGE_BIN" --check-config -c "$T/none.yaml" >"$T/out" 2>"$T/err" || STATUS=$?
expect_eq "a missing file: status" 1 "$STATUS"
expect_contains "a missing file" "$T/err" "$T/none.yaml: open $T/none.yaml: no such file or directory; the daemon would run on the built-in defaults"
expect_contains "the defaults in force" "$T/out" "log_path: /var/log/exporter.log"

printf 'port: [1\n' >"$T/config.yaml"
run_check
expect_eq "a file that does not parse: status" 1 "$STATUS"
expect_contains "a file that does not parse" "$T/err" "$T/config.yaml: yaml: line 2, column 1: end of sequence flow not found; nothing in the file is applied"

base top
run_check --web.config.file="$T/none.yml"
expect_eq "a web configuration that cannot be read: status" 1 "$STATUS"
expect_eq "a web configuration that cannot be read" 1 "$(problems | grep -c "^$T/config.yaml: --web.config.file: .*$T/none.yml")"

# The port taken by another listener.
base top
python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(); time.sleep(60)' "$PORT" &
holder=$!
check "another listener took the port" wait_until 10 bash -c "ss -Htln '( sport = :$PORT )' | grep -q ."
run_check
kill "$holder"; wait "$holder" 2>/dev/null || true
expect_eq "a port taken: status" 1 "$STATUS"
expect_eq "a port taken" "$T/config.yaml:1: port: listen tcp 127.0.0.1:$PORT: bind: address already in use" "$(problems)"

# Run as the service user: what it cannot read or write is a problem even
# where root's check would pass.
chmod 0711 "$T"
chmod 0700 "$spool/hold"
mkdir -m 0777 "$T/open"
base top
sed -i "s|log_path: .*|log_path: $T/open/x.log|" "$T/config.yaml"
chmod 0644 "$T/config.yaml"
STATUS=0
setpriv --reuid=nobody --regid=nogroup --clear-groups "$MAILGAUGE_BIN" --check-config -c "$T/config.yaml" \
  >"$T/out" 2>"$T/err" || STATUS=$?
expect_eq "a queue the service user cannot read: status" 1 "$STATUS"
expect_eq "a queue the service user cannot read" "$T/config.yaml:5: queues.spool_directory: queue $spool/hold: permission denied" "$(problems)"
chmod 0700 "$spool/hold" "$T"

# --- the packaged configuration passes on a Postfix spool -------------------------------
tar xzf "$here/../fixtures/postfix_spool.tar.gz" -C "$T/spool"
PORT=$("$here/../../scripts/free-port")
sed -e "s/^port: .*/port: $PORT/" -e "s|log_path: .*|log_path: $T/log/packaged.log|" \
  "$here/../../packaging/mailgauge.yaml" >"$T/packaged.yaml"
mkdir -p /var/spool/postfix
STATUS=0
unshare --mount -- bash -c 'mount --make-rprivate / && mount --bind "$0" /var/spool/postfix && exec "$@"' \
  "$T/spool" "$MAILGAUGE_BIN" --check-config -c "$T/packaged.yaml" >"$T/out" 2>"$T/err" || STATUS=$?
expect_eq "the packaged configuration: status" 0 "$STATUS"
expect_eq "the packaged configuration: problems" "" "$(problems)"

# A second instance's spool misspelt: the daemon would measure the first's.
printf 'port: %s\nlog:\n  log_path: %s\nqueues:\n  spool_directory: /var/spool/postfix-tow\n' \
  "$PORT" "$T/log/x.log" >"$T/config.yaml"
STATUS=0
unshare --mount -- bash -c 'mount --make-rprivate / && mount --bind "$0" /var/spool/postfix && exec "$@"' \
  "$T/spool" "$MAILGAUGE_BIN" --check-config -c "$T/config.yaml" >"$T/out" 2>"$T/err" || STATUS=$?
expect_eq "a spool that is not there: status" 1 "$STATUS"
expect_eq "a spool that is not there" "$T/config.yaml:5: queues.spool_directory: queues: spool_directory \"/var/spool/postfix-tow\": no such file or directory" "$(problems)"
expect_contains "the spool in force is the first instance's" "$T/out" "spool_directory: \"\""

# --- without the flag: the daemon's lines and status as they always were ------------------
write_config "adress: 0.0.0.0" "queues:" "  extra: [deffered]" "  spool_directory: $spool" "  watch: maybe"
start_daemon
stop_daemon
expect_eq "without the flag: status" 0 "$STATUS"
expect_eq "without the flag: standard error" "level=info msg=\"mailgauge version: 1.0.0\\n\"
level=error msg=\"Failed to parse config file: yaml: unmarshal errors: line 11: cannot unmarshal !!str \`maybe\` into bool\"
level=info msg=\"Use default config\"" "$(cat "$T/stderr")"
expect_eq "without the flag: standard output" "Listening and serving mailgauge on [http://127.0.0.1:$PORT]
Shutting down server..." "$(cat "$T/stdout")"

e2e_finish
