#!/usr/bin/env bash
# One scrape opens each queue directory once, and concurrent scrapes each get
# a complete reply, as strace and curl see the real daemon.
source "${E2E_LIB:-$(dirname "$0")/lib.sh}"
e2e_init

spool="$T/spool"
mkdir -p "$spool"/{maildrop,hold,incoming,active,defer}
for q in maildrop hold incoming active defer; do
  for i in 1 2 3; do printf '%100s' x >"$spool/$q/$q$i"; done
done

write_config
mkdir -p /var/spool/postfix
start_with_retry unshare --mount -- bash -c 'mount --make-rprivate / && mount --bind "$0" /var/spool/postfix && exec strace -f -qq -e trace=openat -o "$1" "$2" -c "$3"' \
  "$spool" "$T/trace" "$MAILGAUGE_BIN" "$T/config.yaml"

opens() { grep -cE "openat\(AT_FDCWD, \"/var/spool/postfix/$1\", [^)]*O_DIRECTORY" "$T/trace" || true; }
before=()
for q in maildrop hold incoming active defer; do before+=("$(opens "$q")"); done
curl -s -o "$T/body" "$BASE/metrics"
i=0
for q in maildrop hold incoming active defer; do
  expect_eq "$q opened once by one scrape" 1 "$(( $(opens "$q") - before[i] ))"
  i=$((i + 1))
done
expect_eq "count and size from the one listing" "3 300" \
  "$(awk '$1 == "postfix_hold_count" { c = $2 } $1 == "postfix_hold_size_bytes" { s = $2 } END { print c, s }' "$T/body")"

# A crowd of scrapes: each reply complete.
for n in $(seq 1 32); do curl -s -o "$T/crowd.$n" "$BASE/metrics" & done
wait_crowd() { for j in $(jobs -p); do [ "$j" = "$PID" ] || wait "$j"; done; }
wait_crowd
complete=0
for n in $(seq 1 32); do [ "$(grep -c '^# TYPE' "$T/crowd.$n")" = 11 ] && complete=$((complete + 1)); done
expect_eq "complete replies among 32 concurrent scrapes" 32 "$complete"
# strace outlives a signal sent to it: stop the daemon it traces instead.
daemon=$(ps -o pid= --ppid "$PID" | tr -d ' ')
kill -TERM "$daemon"
STATUS=0
wait "$PID" || STATUS=$?
PID=""
expect_eq "graceful stop under strace" 0 "$STATUS"

e2e_finish
