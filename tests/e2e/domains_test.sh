#!/usr/bin/env bash
# Messages per recipient domain and deferred recipients per DSN status, over a
# spool made by a real Postfix (tests/fixtures/make_postfix_domains.sh),
# against what Postfix's own postcat reads in the same queue files and what
# grep finds in the delay logs.
source "${E2E_LIB:-$(dirname "$0")/lib.sh}"
e2e_init
fixtures="$(cd "$(dirname "${BASH_SOURCE[0]}")/../fixtures" && pwd)"

spool="$T/spool"
mkdir -p "$spool"/{maildrop,hold,incoming,active} "$T/pfconf"
tar xzf "$fixtures/postfix_domains.tar.gz" -C "$spool" 2>/dev/null
touch "$T/pfconf/main.cf"

# postcat's reading: per message its pending recipients' domains, each once,
# lower-cased; then per domain "domain messages oldest-arrival".
for f in $(find "$spool/deferred" -type f); do
  out=$(postcat -c "$T/pfconf" -e "$f")
  arrival=$(date -d "$(sed -n 's/^message_arrival_time: //p' <<<"$out")" +%s)
  sed -n 's/^recipient: .*@//p' <<<"$out" | tr 'A-Z' 'a-z' | sort -u | sed "s/\$/ $arrival/"
done | awk '{ n[$1]++; if (!($1 in o) || $2 < o[$1]) o[$1] = $2 } END { for (d in n) print d, n[d], o[d] }' |
  sort >"$T/postcat"
expect_eq "the fixture holds five domains" 5 "$(wc -l <"$T/postcat")"
pairs=$(awk '{ s += $2 } END { print s }' "$T/postcat")

value() { awk -v n="$1" '$1 == n { print $2 }' "$T/body"; }
write_config "queues:" "  extra: [deferred]" "  domains:" "    queues: [deferred]" "    top: 10" \
  "  defer_reasons: true"
start_daemon_in_spool "$spool"
curl -s -o "$T/body" "$BASE/metrics"
ts=$(awk -v t="$(value postfix_collection_timestamp_seconds)" 'BEGIN { printf "%d", t }')
while read -r domain n oldest; do
  expect_eq "$domain: messages as postcat" "$n" "$(value "postfix_deferred_domain_messages{domain=\"$domain\"}")"
  age=$(value "postfix_deferred_domain_oldest_message_age_seconds{domain=\"$domain\"}")
  expect_eq "$domain: oldest age within 2 s of postcat's arrival (got $age)" ok \
    "$(awk -v g="$age" -v w="$((ts - oldest))" 'BEGIN { d = g - w; if (d < 0) d = -d; print (d <= 2 ? "ok" : "off") }')"
done <"$T/postcat"
expect_eq "nothing else: other is 0" 0 "$(value 'postfix_deferred_domain_messages{domain="other"}')"
expect_eq "only the named domains and other" "$(($(wc -l <"$T/postcat") + 1))" \
  "$(grep -c '^postfix_deferred_domain_messages{' "$T/body")"
expect_not_contains "the delivered local recipient is not pending" "$T/body" 'domain="fixture.invalid"'

grep -rh '^status=' "$spool/defer" | sed 's/^status=//' | sort | uniq -c | awk '{ print $2, $1 }' >"$T/grep"
expect_eq "five statuses in the delay logs" 5 "$(wc -l <"$T/grep")"
while read -r status n; do
  expect_eq "status $status as grep" "$n" "$(value "postfix_deferred_recipients_by_status{status=\"$status\"}")"
done <"$T/grep"
expect_eq "no other status" 0 "$(value 'postfix_deferred_recipients_by_status{status="other"}')"
promtool check metrics <"$T/body" >"$T/promtool" 2>&1 || true
expect_not_contains "promtool finds nothing wrong with the new families" "$T/promtool" "domain"
stop_daemon TERM

# Two named: the rest in other, and the figures still add up to the pairs.
write_config "queues:" "  extra: [deferred]" "  domains: {queues: [deferred], top: 2}" \
  "  defer_reasons: true"
start_daemon_in_spool "$spool"
curl -s -o "$T/body" "$BASE/metrics"
expect_eq "two named and other" 3 "$(grep -c '^postfix_deferred_domain_messages{' "$T/body")"
expect_eq "they add up to postcat's (message, domain) pairs" "$pairs" \
  "$(awk '/^postfix_deferred_domain_messages\{/ { s += $2 } END { print s }' "$T/body")"
top2=$(sort -k2,2nr -k1,1 "$T/postcat" | head -2 | awk '{ print $1 "=" $2 }' | tr '\n' ' ')
expect_eq "the two most frequent, ties by name" "$top2" \
  "$(awk -F'[{}"]' '/^postfix_deferred_domain_messages\{/ && $3 != "other" { split($0, v, " "); print $3 "=" v[2] }' "$T/body" | sort -t= -k2,2nr -k1,1 | tr '\n' ' ')"
expect_eq "statuses: two named and other" 3 "$(grep -c '^postfix_deferred_recipients_by_status{' "$T/body")"
stop_daemon TERM

# Domains named like the buckets stay apart from them, in their absolute form.
record() {  # record TYPE DATA: one queue-file record of fewer than 128 bytes
  local LC_ALL=C
  printf '%s' "$1"
  printf "\\$(printf '%03o' "${#2}")"
  printf '%s' "$2"
}
message() {  # message FILE RECIPIENT...
  mkdir -p "$(dirname "$1")"
  local file=$1 r
  shift
  { record C 1; record T "1700000000 0"; for r in "$@"; do record R "$r"; done; record M ""; } >"$file"
}
named="$T/named"
mkdir -p "$named"/{maildrop,hold,incoming,active,defer}
message "$named/deferred/A/m1" a@Other b@x.example.
message "$named/deferred/A/m2" c@other. d@unknown
message "$named/deferred/B/m3" e@local f@INVALID g@x.example
message "$named/deferred/B/m4" $'h@zw\xe2\x80\x8bsp.example' postmaster
write_config "queues:" "  extra: [deferred]" "  domains: {queues: [deferred], top: 10}"
start_daemon_in_spool "$named"
curl -s -o "$T/body" "$BASE/metrics"
expect_eq "domains named like buckets, absolute; the buckets only what is theirs" \
  'invalid.=1 invalid=1 local.=1 local=1 other.=2 other=0 unknown.=1 x.example=2 ' \
  "$(awk -F'[{}"]' '/^postfix_deferred_domain_messages\{/ { split($0, v, " "); print $3 "=" v[2] }' "$T/body" | LC_ALL=C sort | tr '\n' ' ')"
stop_daemon TERM
e2e_finish
