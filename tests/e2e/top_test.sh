#!/usr/bin/env bash
# maillog: top: against the real binary: a log of half a million distinct forged
# users, clients and recipient domains keeps the daemon's memory flat and each
# top family within its series, while a real user's volume, its recipients
# and a real destination's deferrals are still named.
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

# One stream, one line per key and most keys new: users submitting (some
# messages then activated with their recipients), clients failing
# authentication and rejected by postscreen, and deliveries to new domains;
# "alice" sends 1% of the submissions, and 1% of the lines are deferrals to
# big.example. Writes the counts the families must show to $T/counts.
forge() {  # forge FIRST COUNT
  python3 - "$1" "$2" >>"$log" 3>"$T/counts" <<'PY'
import os, sys
first, count = int(sys.argv[1]), int(sys.argv[2])
out = []
n = dict(lines=0, submissions=0, alice=0, alice_rcpt=0, rcpt=0, failures=0, rejects=0, deliveries=0, big=0)
for i in range(first, first + count):
    a = i >> 2
    client = f"10.{a >> 16 & 255}.{a >> 8 & 255}.{a & 255}"
    kind = i % 4
    if kind == 0:
        user = "alice" if i % 400 == 0 else f"u{i}"
        out.append(f"Dec 16 03:12:46 mx postfix/smtpd[7]: 9{i:08X}: client=x[192.0.2.1], sasl_method=PLAIN, sasl_username={user}\n")
        n["submissions"] += 1
        if i % 40 == 0:
            rcpt = 3 if user == "alice" else 1
            # A forged count inside the sender's address is not the one read.
            out.append(f"Dec 16 03:12:47 mx postfix/qmgr[8]: 9{i:08X}: from=<x, nrcpt=99@y>, size=900, nrcpt={rcpt} (queue active)\n")
            n["rcpt"] += rcpt
        if user == "alice":
            n["alice"] += 1
            n["alice_rcpt"] += 3
    elif kind == 1:
        out.append(f"Dec 16 03:12:46 mx postfix/smtpd[7]: warning: unknown[{client}]: SASL LOGIN authentication failed: x\n")
        n["failures"] += 1
    elif kind == 2:
        if i % 100 == 2:
            to, status, dsn = "rcpt@Big.Example", "deferred", "4.4.1"
            n["big"] += 1
        else:
            to, status, dsn = f"rcpt@d{i}.example", "sent", "2.0.0"
        out.append(f"Dec 16 03:12:48 mx postfix/smtp[9]: 9{i:08X}: to=<{to}>, relay=mx[203.0.113.1]:25, delay=1, dsn={dsn}, status={status} (x)\n")
        n["deliveries"] += 1
    else:
        out.append(f"Dec 16 03:12:46 mx postfix/postscreen[6]: NOQUEUE: reject: RCPT from [{client}]:4{i % 10000:04d}: 550 5.3.2 Service currently unavailable; from=<a@b>, to=<c@d>, proto=ESMTP, helo=<x>\n")
        n["rejects"] += 1
n["lines"] = len(out)
sys.stdout.write("".join(out))
os.write(3, " ".join(f"{k}={v}" for k, v in n.items()).encode() + b"\n")
PY
}
declare -A total=()
add_counts() {
  local kv
  for kv in $(cat "$T/counts"); do total[${kv%%=*}]=$((${total[${kv%%=*}]:-0} + ${kv#*=})); done
}
named() {  # named FAMILY LABELS
  awk -v k="$1{$2}" '$1 == k { print $2 }' "$T/body"
}
within() {  # within WHAT NAMED EXACT N: never above, at most N / 2048 below
  check "$1 named (${2:-none} of $3, within $4 / 2048)" \
    test -n "$2" -a "${2:-0}" -le "$3" -a $((${2:-0} + $4 / 2048)) -ge "$3"
}

write_config "maillog:" "  path: $log" "  top:" "    size: 5"
start_daemon_in_spool "$T/spool"
forge 0 100000
add_counts
check "the first lines read" wait_until 120 lines_read "${total[lines]}"
before=$(rss_kb)
started=$SECONDS
forge 100000 500000
add_counts
check "400,000 more read" wait_until 240 lines_read "${total[lines]}"
took=$((SECONDS - started))
after=$(rss_kb)
check "RSS flat over 400,000 more distinct keys (${before} kB, then ${after} kB)" \
  test $((after - before)) -lt 8192
scrape
for family in postfix_top_sasl_user_messages postfix_top_sasl_user_recipients \
  postfix_top_client_rejects postfix_top_client_auth_failures; do
  series=$(grep -c "^$family{" "$T/body" || true)
  check "$family: at most size + 1 series ($series)" test "$series" -le 6
done
series=$(grep -c "^postfix_top_destination_attempts{" "$T/body" || true)
check "destinations: at most size + one other per status ($series)" test "$series" -le 7
alice=$(named postfix_top_sasl_user_messages 'sasl_username="alice"')
within "alice's messages" "$alice" "${total[alice]}" "${total[submissions]}"
alice_rcpt=$(named postfix_top_sasl_user_recipients 'sasl_username="alice"')
within "alice's recipients" "$alice_rcpt" "${total[alice_rcpt]}" "${total[rcpt]}"
big=$(named postfix_top_destination_attempts 'domain="big.example",status="deferred"')
within "big.example's deferrals" "$big" "${total[big]}" "${total[deliveries]}"
echo "400,000 lines forged and read in ${took} s; RSS ${before} kB, then ${after} kB; alice ${alice} of ${total[alice]} messages," \
  "${alice_rcpt} of ${total[alice_rcpt]} recipients; big.example ${big} of ${total[big]}"
expect_eq "the users add up to the submissions" "${total[submissions]}" \
  "$(value postfix_top_sasl_user_messages)"
expect_eq "their recipients add up to the activations' nrcpt" "${total[rcpt]}" \
  "$(value postfix_top_sasl_user_recipients)"
expect_eq "the clients add up to the SASL failures" "$(value postfix_smtpd_sasl_failures_total)" \
  "$(value postfix_top_client_auth_failures)"
expect_eq "the rejected clients add up to postscreen's rejects" "${total[rejects]}" \
  "$(value postfix_top_client_rejects)"
expect_eq "the domains add up to the delivery attempts" "$(value postfix_delivery_attempts_total)" \
  "$(value postfix_top_destination_attempts)"
expect_eq "every delivery attempt counted" "${total[deliveries]}" \
  "$(value postfix_delivery_attempts_total)"
stop_daemon TERM
expect_eq "stopped cleanly" 0 "$STATUS"
e2e_finish
