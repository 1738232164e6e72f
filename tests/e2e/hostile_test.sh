#!/usr/bin/env bash
# Attacks on the real daemon, each with the answer it must get: slow and
# silent clients are closed, bounds answer with their status, a crowd of idle
# connections cannot lock a scraper out.
source "${E2E_LIB:-$(dirname "$0")/lib.sh}"
e2e_init
HC="python3 $(dirname "${BASH_SOURCE[0]}")/hostile_client.py"

write_config
start_daemon
ask() { $HC "$PORT" ask "$1"; }

# The two timeouts take 10 s each: run them beside everything else.
$HC "$PORT" closed silent >"$T/silent" &
silent_pid=$!
$HC "$PORT" closed drip >"$T/drip" &
drip_pid=$!

# --- statuses of the bounds and the framing rules ----------------------------
H='"POST /metrics HTTP/1.1\r\nHost: e\r\n'
expect_eq "smuggling: last coding not chunked" "400 close eof replies=1" \
  "$(ask "$H"'Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\nGET /healthz HTTP/1.1\r\nHost: e\r\n\r\n"')"
expect_eq "smuggling: gzip only" "400 close eof replies=1" \
  "$(ask "$H"'Transfer-Encoding: gzip\r\n\r\nGET /healthz HTTP/1.1\r\nHost: e\r\n\r\n"')"
expect_eq "more than 256 header fields" "431 close eof replies=1" \
  "$(ask '"GET /metrics HTTP/1.1\r\nHost: e\r\n" + "a:b\r\n" * 256 + "\r\n"')"
expect_eq "header value over 64 KiB" "431 close eof replies=1" \
  "$(ask '"GET /metrics HTTP/1.1\r\nHost: e\r\nX-Big: " + "v" * (64 * 1024 + 1) + "\r\n\r\n"')"
expect_eq "redirect Location over 64 KiB" "431 close eof replies=1" \
  "$(ask '"GET //" + "p" * 70000 + " HTTP/1.1\r\nHost: e\r\n\r\n"')"
expect_eq "header block over 1 MiB" "431 close eof replies=1" \
  "$(ask '"GET /metrics HTTP/1.1\r\nHost: e\r\n" + "X-A: " + "a" * 60000 + "\r\n" * 1 + ("X-B: " + "b" * 60000 + "\r\n") * 18 + "\r\n"')"
expect_eq "body over 1 MiB" "413 close eof replies=1" \
  "$(ask "$H"'Content-Length: 1048577\r\n\r\n" + "b" * 1048577')"
expect_eq "chunked body over 1 MiB" "413 close eof replies=1" \
  "$(ask "$H"'Transfer-Encoding: chunked\r\n\r\n100001\r\n" + "b" * 1048577 + "\r\n0\r\n\r\n"')"
expect_eq "long chunk extension" "413 close eof replies=1" \
  "$(ask "$H"'Transfer-Encoding: chunked\r\n\r\n1;e=" + "e" * 200000')"
expect_eq "long trailer" "413 close eof replies=1" \
  "$(ask "$H"'Transfer-Encoding: chunked\r\n\r\n0\r\nX-T: " + "t" * 200000')"
expect_eq "HTTP/1.1 without Host" "400 close eof replies=1" "$(ask '"GET /metrics HTTP/1.1\r\n\r\n"')"
expect_eq "a body within bounds still gets its reply" "200 - open replies=1" \
  "$(ask "$H"'Content-Length: 5\r\n\r\nhello"')"

# --- negotiation looks at a bounded list of media ranges ----------------------
proto='application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited'
ctype() { curl -s -o /dev/null -w '%{http_code} %{content_type}' -H "Accept: $1" "$BASE/metrics"; }
expect_eq "protocol buffers first in a list of 64" \
  "200 application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited; escaping=underscores" \
  "$(ctype "$proto$(printf ',a/b%.0s' {1..63})")"
expect_eq "a list of 65 gets the text format" \
  "200 text/plain; version=0.0.4; charset=utf-8; escaping=underscores" \
  "$(ctype "$proto$(printf ',a/b%.0s' {1..64})")"

# --- an endless chunk extension: closed, memory bounded ----------------------
rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$PID/status"; }
before=$(rss)
for i in 1 2 3 4; do $HC "$PORT" chunkext 64 >"$T/chunkext.$i" & done
wait %3 %4 %5 %6 2>/dev/null || true
for i in 1 2 3 4; do
  # Refused with 413 after 64 KiB; the server then drains for half a second,
  # which on loopback may swallow the rest before it closes.
  check "chunk extension stream $i closed by the server: $(cat "$T/chunkext.$i")" \
    grep -Eq '^(closed after|sent all eof HTTP/1.1 413)' "$T/chunkext.$i"
done
after=$(rss)
check "RSS grew by less than 16 MB ($before kB -> $after kB)" test $((after - before)) -lt 16384

wait "$silent_pid" "$drip_pid"
in_time() { awk -v s="$(cat "$1")" 'BEGIN { exit !(s != "open" && s >= 9 && s <= 15) }'; }
check "silent connection closed within 9-15 s (after $(cat "$T/silent") s)" in_time "$T/silent"
check "dripping connection closed within 9-15 s (after $(cat "$T/drip") s)" in_time "$T/drip"

# --- many unfinished 1 MiB headers: past the memory budget, refused ----------
$HC "$PORT" attack unfinished 100 9 >"$T/unfinished"
check "unfinished headers past the budget get 431: $(tr '\n' ' ' <"$T/unfinished")" \
  grep -Eq '^431 [0-9]+$' "$T/unfinished"
expect_eq "a scrape after them" 200 "$(curl -s -m 5 -o /dev/null -w '%{http_code}' "$BASE/metrics")"

stop_daemon TERM
expect_eq "exit status" 0 "$STATUS"

# --- connection cap: a crowd of idle connections does not lock a scraper out --
write_config
old_limit=$(ulimit -S -n)
ulimit -S -n 256 # a cap of 128 connections
start_daemon
ulimit -S -n "$old_limit"
$HC "$PORT" hold 400 idle >"$T/hold" &
hold_pid=$!
check "the idle crowd is connected" wait_until 10 grep -q ready "$T/hold"
codes=""
for _ in 1 2 3; do codes+="$(curl -s -o /dev/null -w '%{http_code} ' "$BASE/metrics")"; done
expect_eq "scrapes with 400 idle connections held at ulimit -n 256" "200 200 200 " "$codes"
kill "$hold_pid"
wait "$hold_pid" 2>/dev/null || true
# Pipelining clients that never read: a stuck reply makes room for a scraper.
$HC "$PORT" attack pipeline 200 15 >"$T/pipeline" &
pipeline_pid=$!
check "the pipelining clients have sent" wait_until 10 grep -q ready "$T/pipeline"
codes=""
for _ in 1 2 3; do codes+="$(curl -s -m 5 -o /dev/null -w '%{http_code} ' "$BASE/metrics")"; done
expect_eq "scrapes with 200 pipelining clients that never read, ulimit -n 256" "200 200 200 " "$codes"
kill "$pipeline_pid"
wait "$pipeline_pid" 2>/dev/null || true
expect_not_contains "no descriptor exhaustion" "$T/stderr" "too many open files"
stop_daemon TERM
expect_eq "exit status with the cap reached" 0 "$STATUS"

e2e_finish
