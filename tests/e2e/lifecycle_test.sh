#!/usr/bin/env bash
# Start, serve, and stop the daemon the ways an operator and a scraper see it.
source "${E2E_LIB:-$(dirname "$0")/lib.sh}"
e2e_init
LOG="$T/log/exporter.log"

# One reply from the connection on descriptor 3, all of it: status line in
# $REPLY_STATUS, then the headers, then Content-Length bytes of body.
read_reply() {
  local line length=""
  REPLY_STATUS=""
  IFS= read -r -t 10 line <&3 || return 0
  REPLY_STATUS=${line%$'\r'}
  while IFS= read -r -t 10 line <&3 && [ "$line" != $'\r' ]; do
    if [[ ${line,,} =~ ^content-length:\ *([0-9]+) ]]; then length=${BASH_REMATCH[1]}; fi
  done
  check "the reply gives its length" test -n "$length"
  timeout 10 head -c "${length:-0}" <&3 >/dev/null
}
not_listening() { ! listens_on_port; }

# --- serves metrics, stops on SIGTERM with status 0 ---------------------------
write_config
start_daemon
code=$(curl -s -o "$T/body" -w '%{http_code} %{content_type}' "$BASE/metrics")
expect_eq "metrics reply" "200 text/plain; version=0.0.4; charset=utf-8; escaping=underscores" "$code"
expect_eq "listening line" "Listening and serving mailgauge on [http://127.0.0.1:$PORT]" "$(head -n1 "$T/stdout")"
stop_daemon TERM
expect_eq "exit status after SIGTERM" 0 "$STATUS"
expect_eq "stop text on standard output" "Shutting down server..." "$(tail -n +2 "$T/stdout")"
expect_contains "version line" "$T/stderr" 'level=info msg="mailgauge version: 1.0.0\n"'
for line in "service received signal: terminated" "Stopping Server" "Shutting down server..." \
  "Server gracefully stopped" "Exit exporter server completed" "mailgauge sucessfully setup. SetUp running." \
  "Runing  mailgauge" "Server is running on 127.0.0.1:$PORT"; do
  expect_contains "log line" "$LOG" "$line"
done

# --- SIGINT does the same, and an idle keep-alive connection does not hold it --
write_config
start_daemon
exec 3<>"/dev/tcp/127.0.0.1/$PORT"
printf 'GET /metrics HTTP/1.1\r\nHost: e2e\r\n\r\n' >&3
read_reply
expect_eq "reply on the keep-alive connection" "HTTP/1.1 200 OK" "$REPLY_STATUS"
stop_daemon INT  # the reply is in; the connection idles
exec 3<&-
expect_eq "exit status after SIGINT" 0 "$STATUS"
expect_contains "signal description" "$LOG" "service received signal: interrupt"
expect_contains "idle connection closed at once" "$LOG" "Server gracefully stopped"
expect_not_contains "no time-out with idle connections" "$LOG" "Server shutdown timed out"

# --- a request in progress at the signal finishes ---------------------------
write_config
start_daemon
exec 3<>"/dev/tcp/127.0.0.1/$PORT"
printf 'GET /metrics HTTP/1.1\r\nHost: e2e\r\n' >&3  # headers not finished yet
check "the daemon read the first lines" wait_until 10 daemon_read_all
kill -TERM "$PID"
check "the stop has begun: the listener is closed" wait_until 10 not_listening
printf 'Connection: close\r\n\r\n' >&3
status_line=$(head -n1 <&3 | tr -d '\r')
exec 3<&-
STATUS=0
wait "$PID" || STATUS=$?
PID=""
expect_eq "reply to the request in progress" "HTTP/1.1 200 OK" "$status_line"
expect_eq "exit status" 0 "$STATUS"
expect_contains "finished in time" "$LOG" "Server gracefully stopped"

# --- a request still in progress after one second: timed out, status 0 -------
write_config
start_daemon
exec 3<>"/dev/tcp/127.0.0.1/$PORT"
printf 'GET /metrics HTTP/1.1\r\nHost: e2e\r\n' >&3
check "the daemon read the first lines" wait_until 10 daemon_read_all
stop_daemon TERM
exec 3<&-
expect_eq "exit status after a timed-out stop" 0 "$STATUS"
expect_contains "time-out reported" "$LOG" "Server shutdown timed out"

# --- a taken port: status 1 and the listen error on standard error -----------
write_config
start_daemon
first=$PID
cp "$T/config.yaml" "$T/second.yaml"
sed -i "s|$T/log/exporter.log|$T/log2/exporter.log|" "$T/second.yaml"
STATUS=0
"$MAILGAUGE_BIN" -c "$T/second.yaml" >"$T/stdout2" 2>"$T/stderr2" || STATUS=$?
expect_eq "exit status on a taken port" 1 "$STATUS"
expect_eq "listen error text" "listen tcp 127.0.0.1:$PORT: bind: address already in use" "$(tail -n1 "$T/stderr2")"
for line in "ListenAndServe Error: listen tcp 127.0.0.1:$PORT: bind: address already in use" \
  "Run error: listen tcp 127.0.0.1:$PORT: bind: address already in use" "Server gracefully stopped"; do
  expect_contains "log line on a taken port" "$T/log2/exporter.log" "$line"
done
PID=$first
stop_daemon TERM

e2e_finish
