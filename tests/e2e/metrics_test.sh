#!/usr/bin/env bash
# The eleven gauges over a fixture spool, as a scraper and promtool see them.
source "${E2E_LIB:-$(dirname "$0")/lib.sh}"
e2e_init

spool="$T/spool"
mkdir -p "$spool"/{maildrop,hold,incoming,active,defer/4/sub}
printf '%100s' x >"$spool/maildrop/A1"
printf '%200s' x >"$spool/maildrop/A2"
printf '%1000s' x >"$spool/hold/H1"
ln -s /etc/hostname "$spool/incoming/link"          # counts with the link's own size (13)
ln -s "$T/nowhere" "$spool/incoming/dangling"       # counts too
mkfifo "$spool/active/fifo"
printf '%50s' x >"$spool/defer/4/D1"                 # inside a subdirectory: not counted
printf '%7s' x >"$spool/defer/4/sub/D2"
link_size=$(( ${#T} + 8 + 13 ))                     # "$T/nowhere" plus "/etc/hostname"

value() { awk -v n="$1" '$1 == n { print $2 }' "$T/body"; }

write_config
start_daemon_in_spool "$spool"
expect_eq "status" 200 "$(curl -s -o "$T/body" -w '%{http_code}' "$BASE/metrics")"
expect_eq "families in name order" \
  "postfix_active_count postfix_active_size_bytes postfix_collection_timestamp_seconds postfix_defer_count postfix_defer_size_bytes postfix_hold_count postfix_hold_size_bytes postfix_incoming_count postfix_incoming_size_bytes postfix_maildrop_count postfix_maildrop_size_bytes" \
  "$(awk '$1 == "#" && $2 == "TYPE" { printf "%s%s", sep, $3; sep = " " }' "$T/body")"
expect_eq "maildrop count" 2 "$(value postfix_maildrop_count)"
expect_eq "maildrop size" 300 "$(value postfix_maildrop_size_bytes)"
expect_eq "hold count" 1 "$(value postfix_hold_count)"
expect_eq "hold size" 1000 "$(value postfix_hold_size_bytes)"
expect_eq "incoming count" 2 "$(value postfix_incoming_count)"
expect_eq "incoming size" "$link_size" "$(value postfix_incoming_size_bytes)"
expect_eq "active count (FIFO)" 1 "$(value postfix_active_count)"
expect_eq "active size" 0 "$(value postfix_active_size_bytes)"
expect_eq "defer count (only a subdirectory)" 0 "$(value postfix_defer_count)"
expect_eq "defer size" 0 "$(value postfix_defer_size_bytes)"
expect_contains "help text" "$T/body" "# HELP postfix_hold_size_bytes Total size of messages in hold queue (bytes)"
ts=$(value postfix_collection_timestamp_seconds)
check "timestamp in exponent form near now ($ts)" \
  awk -v t="$ts" -v now="$(date +%s)" 'BEGIN { exit !(t ~ /e\+09$/ && t + 0 >= now - 60 && t + 0 <= now + 1) }'
# promtool parses the body; of its lint rules only the one on "_count" gauges
# may speak, since those names are the system's.
promtool_accepts() {
  local out rc=0
  out=$(promtool check metrics <"$1" 2>&1) || rc=$?
  [ "$rc" -eq 0 ] || { [ "$rc" -eq 3 ] && ! grep -v 'should not have "_count" suffix' <<<"$out" | grep -q .; }
}
check "promtool accepts the text format" promtool_accepts "$T/body"

# Protocol buffers, decoded by protoc; gzip and zstd decompress to the same body.
curl -s -o "$T/proto" -D "$T/proto.h" \
  -H 'Accept: application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.9, text/plain;version=0.0.4;q=0.5' \
  "$BASE/metrics"
expect_contains "delimited content type" "$T/proto.h" \
  "Content-Type: application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited; escaping=underscores"
# The first message, without its one-byte length prefix, decodes as a MetricFamily.
len=$(od -An -tu1 -N1 "$T/proto" | tr -d ' ')
tail -c +2 "$T/proto" | head -c "$len" | protoc --decode_raw >"$T/decoded"
expect_contains "first family name" "$T/decoded" '1: "postfix_active_count"'
expect_contains "gauge type" "$T/decoded" '3: 1'
curl -s -H 'Accept-Encoding: gzip' -D "$T/gz.h" "$BASE/metrics" | gunzip >"$T/gunzipped"
expect_contains "gzip encoding" "$T/gz.h" "Content-Encoding: gzip"
expect_eq "gzip body" "$(grep -v timestamp "$T/body")" "$(grep -v timestamp "$T/gunzipped")"

# Two scrapes at once both complete.
curl -s -o "$T/c1" "$BASE/metrics" & c1=$!
curl -s -o "$T/c2" "$BASE/metrics" & c2=$!
wait $c1 $c2
expect_eq "concurrent scrape 1" 11 "$(grep -c '^# TYPE' "$T/c1")"
expect_eq "concurrent scrape 2" 11 "$(grep -c '^# TYPE' "$T/c2")"
stop_daemon TERM

# A missing queue drops only its two families, with two lines per scrape.
rm -rf "$spool/hold"
write_config
start_daemon_in_spool "$spool"
before=$(wc -l <"$T/stderr")
curl -s -o "$T/body" "$BASE/metrics"
tail -n +$((before + 1)) "$T/stderr" >"$T/scrape.err"
expect_eq "families without hold" 9 "$(grep -c '^# TYPE' "$T/body")"
expect_not_contains "hold family gone" "$T/body" "postfix_hold_count"
expect_eq "two collection lines" 2 \
  "$(grep -cE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} 队列hold采集失败: error reading queue directory: open /var/spool/postfix/hold: no such file or directory$' "$T/scrape.err")"
check "collection lines stay out of the log file" bash -c "! grep -q 采集失败 '$T/log/exporter.log'"
stop_daemon TERM

# Every queue missing: only the timestamp family, still status 200.
rm -rf "$spool"/*
write_config
start_daemon_in_spool "$spool"
expect_eq "status with no queues" 200 "$(curl -s -o "$T/body" -w '%{http_code}' "$BASE/metrics")"
expect_eq "only the timestamp" "postfix_collection_timestamp_seconds" "$(awk '$2 == "TYPE" { print $3 }' "$T/body")"
stop_daemon TERM

e2e_finish
