#!/usr/bin/env bash
# Blocklists by name: the daemon, with a main.cf of its own over
# /etc/postfix (a private mount namespace), follows the log of a real
# Postfix that rejected through two blocklists (tests/fixtures) and
# publishes each list main.cf names; a list main.cf gains while it runs is
# published; a $name is said and left out; and without a list in main.cf
# the reply has no word of blocklists.
source "${E2E_LIB:-$(dirname "$0")/lib.sh}"
e2e_init
fixtures="$(cd "$(dirname "${BASH_SOURCE[0]}")/../fixtures" && pwd)"
chmod 755 "$T"
mkdir -p "$T/etc" /etc/postfix
log="$T/mail.log"
: >"$log"

scrape() { curl -s -o "$T/body" "$BASE/metrics"; }
series() { scrape; grep -E '^postfix_(dnsbl|postscreen_dnsbl)_' "$T/body" || true; }
start() {
  write_config "maillog:" "  path: $log"
  start_with_retry unshare --mount -- bash -c \
    'mount --make-rprivate / && mount --bind "$0" /etc/postfix && exec "$@"' \
    "$T/etc" "$MAILGAUGE_BIN" -c "$T/config.yaml"
  wait_until 10 bash -c "curl -s '$BASE/metrics' | grep -q '^postfix_maillog_source_up 1'"
}
# One line the daemon counts, so that it looks at main.cf again.
nudge() {
  echo "Dec 18 12:05:40 fixture postfix/smtpd[1]: connect from localhost[127.0.0.1]" >>"$log"
}

# The fixture's main.cf: its lists at 0 from the start, and its log counted
# under them.
cp "$fixtures/postfix_dnsbl_main.cf" "$T/etc/main.cf"
start
expect_eq "the lists at 0 from the start" \
  'postfix_dnsbl_rejects_total{list="dbl.dnsbl.invalid"} 0
postfix_dnsbl_rejects_total{list="other"} 0
postfix_dnsbl_rejects_total{list="zen.dnsbl.invalid"} 0
postfix_postscreen_dnsbl_listings_total{list="dbl.dnsbl.invalid"} 0
postfix_postscreen_dnsbl_listings_total{list="other"} 0
postfix_postscreen_dnsbl_listings_total{list="zen.dnsbl.invalid"} 0' "$(series)"
cat "$fixtures/postfix_dnsbl.log" >>"$log"
total=$(grep -c . "$fixtures/postfix_dnsbl.log")
wait_until 10 bash -c "curl -s '$BASE/metrics' | awk '/^postfix_log_lines_total/ { s += \$2 } END { exit s != $total }'"
expect_eq "the real log: each reject under its list" \
  'postfix_dnsbl_rejects_total{list="dbl.dnsbl.invalid"} 2
postfix_dnsbl_rejects_total{list="other"} 0
postfix_dnsbl_rejects_total{list="zen.dnsbl.invalid"} 3
postfix_postscreen_dnsbl_listings_total{list="dbl.dnsbl.invalid"} 0
postfix_postscreen_dnsbl_listings_total{list="other"} 0
postfix_postscreen_dnsbl_listings_total{list="zen.dnsbl.invalid"} 1' "$(series)"

# A forged line naming another list counts under other.
echo "Dec 18 12:05:41 fixture postfix/smtpd[1]: NOQUEUE: reject: RCPT from unknown[192.0.2.1]: 554 5.7.1 Service unavailable; Client host [192.0.2.1] blocked using evil.dnsbl.invalid; from=<a@b> to=<c@d> proto=ESMTP helo=<x>" >>"$log"
wait_until 10 bash -c "curl -s '$BASE/metrics' | grep -qF 'postfix_dnsbl_rejects_total{list=\"other\"} 1'"
check "a forged list name: under other" grep -qF 'postfix_dnsbl_rejects_total{list="other"} 1' <(series)

# main.cf gains a list and a $name: the list is published once lines
# arrive, the $name said in one line.
echo 'smtpd_client_restrictions = reject_rbl_client new.dnsbl.invalid, reject_rbl_client $rbl' >>"$T/etc/main.cf"
gained() { nudge; curl -s "$BASE/metrics" | grep -qF 'postfix_dnsbl_rejects_total{list="new.dnsbl.invalid"} 0'; }
check "a list main.cf gains: published at 0" wait_until 20 gained
expect_eq "a \$name: said once" 1 \
  "$(grep -c 'maillog: main.cf smtpd_client_restrictions: \$rbl is not a DNS name (\$names are not expanded); rejects naming its list count as other' "$T/stderr")"
stop_daemon TERM

# main.cf without a list: no word of blocklists, whatever the log says.
echo "myhostname = mx.example" >"$T/etc/main.cf"
start
cat "$fixtures/postfix_dnsbl.log" >>"$log"
wait_until 10 bash -c "curl -s '$BASE/metrics' | grep -qF 'postfix_dnsbl_rejects_total{list=\"other\"} 5'"
expect_eq "no list in main.cf: only other, once a line names a list" \
  'postfix_dnsbl_rejects_total{list="other"} 5
postfix_postscreen_dnsbl_listings_total{list="other"} 1' "$(series)"
stop_daemon TERM
: >"$log"
start
expect_eq "no list in main.cf and no such line: no family" "" "$(series)"
stop_daemon TERM

e2e_finish
