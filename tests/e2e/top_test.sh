#!/usr/bin/env bash
# maillog: top: against the real binary: a log of a million distinct forged
# client addresses and user names keeps the daemon's memory flat and each top
# family at size + 1 series, while a real user's volume is still named.
source "${E2E_LIB:-$(dirname "$0")/lib.sh}"
e2e_init
# ASan holds freed blocks back (up to 256 MB) to catch their reuse; the
# growth measured here is the daemon's own.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0"
chmod 755 "$T"
mkdir -p "$T/spool"/{maildrop,hold,incoming,active,defer}
log="$T/mail.log"
: >"$log"

scrape() { curl -s -o "$T/body" "$BASE/metrics"; }
value() {
  scrape
  awk -v n="$1" '$1 == n || index($1, n "{") == 1 { s += $2; found = 1 } END { if (found) print s + 0 }' "$T/body"
}
lines_read() { [ "$(value postfix_log_lines_total)" = "$1" ]; }
rss_kb() { awk '/^VmRSS/ { print $2 }' /proc/"$PID"/status; }

# Distinct users submitting and distinct clients failing authentication, one
# line each, with "alice" in 1% of the submissions. Prints alice's count last.
forge() {  # forge FIRST COUNT
  python3 - "$1" "$2" >>"$log" 3>"$T/alice" <<'PY'
import os, sys
first, count = int(sys.argv[1]), int(sys.argv[2])
out, alice = [], 0
for i in range(first, first + count):
    if i % 2:
        a = i >> 1
        out.append(f"Dec 16 03:12:46 mx postfix/smtpd[7]: warning: unknown[10.{a >> 16 & 255}.{a >> 8 & 255}.{a & 255}]: SASL LOGIN authentication failed: x\n")
    elif i % 200 == 0:
        alice += 1
        out.append(f"Dec 16 03:12:46 mx postfix/smtpd[7]: 9{i:08X}: client=x[192.0.2.1], sasl_method=PLAIN, sasl_username=alice\n")
    else:
        out.append(f"Dec 16 03:12:46 mx postfix/smtpd[7]: 9{i:08X}: client=x[192.0.2.1], sasl_method=PLAIN, sasl_username=u{i}\n")
sys.stdout.write("".join(out))
os.write(3, f"{alice}\n".encode())
PY
}

write_config "maillog:" "  path: $log" "  top:" "    size: 5"
start_daemon_in_spool "$T/spool"
forge 0 100000
alice=$(cat "$T/alice")
check "the first 100,000 lines read" wait_until 120 lines_read 100000
before=$(rss_kb)
forge 100000 1000000
alice=$((alice + $(cat "$T/alice")))
check "a million more read" wait_until 240 lines_read 1100000
after=$(rss_kb)
check "RSS flat over a million distinct keys (${before} kB, then ${after} kB)" \
  test $((after - before)) -lt 8192
scrape
for family in postfix_top_sasl_user_messages postfix_top_client_auth_failures; do
  series=$(grep -c "^$family{" "$T/body" || true)
  check "$family: at most size + 1 series ($series)" test "$series" -le 6
done
named=$(awk '$1 == "postfix_top_sasl_user_messages{sasl_username=\"alice\"}" { print $2 }' "$T/body")
check "alice named ($named of $alice, within N / 2048)" \
  test -n "$named" -a "${named:-0}" -le "$alice" -a $((${named:-0} + 550000 / 2048)) -ge "$alice"
echo "RSS ${before} kB after 100,000 lines, ${after} kB after 1,100,000; alice ${named} of ${alice}"
expect_eq "the users add up to the submissions" 550000 "$(value postfix_top_sasl_user_messages)"
expect_eq "the clients add up to the SASL failures" "$(value postfix_smtpd_sasl_failures_total)" \
  "$(value postfix_top_client_auth_failures)"
stop_daemon TERM
expect_eq "stopped cleanly" 0 "$STATUS"
e2e_finish
