# Shared helpers of the black-box tests. Source it; it sets `set -euo pipefail`.
#   e2e_init                 temp dir in $T, cleanup on exit
#   write_config [yaml...]   $T/config.yaml with a free port, a log file in $T, plus the lines given
#   start_daemon [args...]   start $MAILGAUGE_BIN -c $T/config.yaml args..., wait for its port
#                            (another port from free-port when that one was taken meanwhile)
#   start_daemon_in_spool DIR [args...]   the same with DIR bind-mounted over /var/spool/postfix
#   stop_daemon [SIGNAL]     signal it (default TERM) and wait; exit status in $STATUS
#   start_prometheus         a real Prometheus on $T/prometheus.yml, at $PROM (pid $PROM_PID)
#   wait_until SECONDS command...   poll the command until it succeeds, at most SECONDS
#   daemon_read_all          the daemon has read all that its clients sent it
#   check / fail / expect_contains / expect_eq   assertions that name what failed
set -euo pipefail

: "${MAILGAUGE_BIN:?MAILGAUGE_BIN must name the built daemon}"
FAILS=0
CHECKS=0
PID=""

e2e_init() {
  T=$(mktemp -d /tmp/mailgauge-e2e.XXXXXX)
  trap e2e_cleanup EXIT
}

e2e_cleanup() {
  if [ -n "$PID" ] && kill -0 "$PID" 2>/dev/null; then kill -KILL "$PID" 2>/dev/null || true; fi
  rm -rf "$T"
}

fail() {
  echo "FAIL: $*" >&2
  FAILS=$((FAILS + 1))
}

check() {  # check "what" command...
  local what=$1; shift
  CHECKS=$((CHECKS + 1))
  if ! "$@"; then fail "$what"; fi
}

expect_eq() {  # expect_eq "what" expected actual
  CHECKS=$((CHECKS + 1))
  if [ "$2" != "$3" ]; then fail "$1: expected [$2], got [$3]"; fi
}

expect_contains() {  # expect_contains "what" file text
  CHECKS=$((CHECKS + 1))
  if ! grep -qF -- "$3" "$2"; then
    fail "$1: [$3] not in $2"
    sed 's/^/    | /' "$2" >&2 || true
  fi
}

expect_not_contains() {
  CHECKS=$((CHECKS + 1))
  if grep -qF -- "$3" "$2"; then fail "$1: [$3] unexpectedly in $2"; fi
}

write_config() {
  PORT=$("$(dirname "${BASH_SOURCE[0]}")/../../scripts/free-port")
  {
    echo "port: $PORT"
    echo "log:"
    echo "  level: debug"
    echo "  log_path: $T/log/exporter.log"
    echo "  max_size: 10MB"
    echo "  max_age: 168h"
    for line in "$@"; do echo "$line"; done
  } >"$T/config.yaml"
  BASE="http://127.0.0.1:$PORT"
}

# Runs the command every 50 ms until it succeeds (0), or SECONDS have passed
# (1): tests wait on what they can observe, never on a fixed sleep.
wait_until() {  # wait_until SECONDS command...
  local deadline=$((${EPOCHREALTIME/./} + $1 * 1000000))
  shift
  until "$@"; do
    [ "${EPOCHREALTIME/./}" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

# Every connection to $PORT is established, and what its client sent has been
# acknowledged and read by the daemon: nothing waits in a send queue on the
# client's side or in a receive queue on the daemon's.
daemon_read_all() {
  local clients sent unread
  read -r clients sent < <(ss -Htn state established "( dport = :$PORT )" |
    awk '{ n++; q += $2 } END { print n + 0, q + 0 }')
  unread=$(ss -Htn state established "( sport = :$PORT )" | awk '{ q += $1 } END { print q + 0 }')
  [ "$clients" -gt 0 ] && [ "$sent" -eq 0 ] && [ "$unread" -eq 0 ]
}

# The daemon in $PID, or a child of it (a launcher such as strace), holds the
# listening socket of $PORT.
listens_on_port() {
  local inode hex pid
  hex=$(printf ':%04X$' "$PORT")
  for inode in $(awk -v p="$hex" '$4 == "0A" && $2 ~ p { print $10 }' /proc/net/tcp /proc/net/tcp6); do
    for pid in "$PID" $(cat /proc/"$PID"/task/*/children 2>/dev/null); do
      if ls -l "/proc/$pid/fd" 2>/dev/null | grep -qF "socket:[$inode]"; then return 0; fi
    done
  done
  return 1
}

# The daemon in $PID listens on $PORT and answers (0), or has ended (1). Its
# own socket is checked, since whoever took the port might answer too. With
# E2E_CURL_OPTS (a TLS test's certificates) it is asked over https.
wait_for_port() {
  local base=$BASE
  [ -z "${E2E_CURL_OPTS:-}" ] || base="https://127.0.0.1:$PORT"
  for _ in $(seq 1 100); do
    # shellcheck disable=SC2086 # the options are words
    if listens_on_port && { curl -s ${E2E_CURL_OPTS:-} -o /dev/null "$base/healthz" 2>/dev/null || curl -s ${E2E_CURL_OPTS:-} -o /dev/null "$base/" 2>/dev/null; }; then
      return 0
    fi
    kill -0 "$PID" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Starts the daemon with the launcher given (standard error to $E2E_STDERR,
# default $T/stderr), waits for its port, and when the port was taken after
# write_config chose it, moves to another port and starts again, with the log
# file cut back to what it held before.
start_with_retry() {
  local log size attempt said err=${E2E_STDERR:-$T/stderr}
  log=$(awk '$1 == "log_path:" { print $2 }' "$T/config.yaml")
  size=$(stat -c %s "$log" 2>/dev/null || echo "")
  for attempt in 1 2 3 4 5; do
    "$@" >"$T/stdout" 2>"$err" &
    PID=$!
    if wait_for_port; then return 0; fi
    kill -0 "$PID" 2>/dev/null && break
    wait "$PID" 2>/dev/null || true
    # The log file has the listen error too, for a standard error that is not a file.
    said=$( { if [ -f "$err" ]; then cat "$err"; fi; tail -c +$((${size:-0} + 1)) "$log" 2>/dev/null; } || true)
    [[ "$said" == *"address already in use"* ]] || break
    echo "port $PORT was taken, attempt $attempt; trying another" >&2
    if [ -n "$size" ]; then truncate -s "$size" "$log"; else rm -f "$log"; fi
    PORT=$("$(dirname "${BASH_SOURCE[0]}")/../../scripts/free-port")
    sed -i "s/^port: .*/port: $PORT/" "$T/config.yaml"
    BASE="http://127.0.0.1:$PORT"
  done
  echo "daemon did not come up; stderr:" >&2
  if [ -f "$err" ]; then cat "$err" >&2; fi
  return 1
}

start_daemon() {
  start_with_retry "$MAILGAUGE_BIN" -c "$T/config.yaml" "$@"
}

# Runs the daemon with DIR over /var/spool/postfix in a mount namespace of its
# own, so the host's spool is never touched.
start_daemon_in_spool() {
  local spool=$1; shift
  mkdir -p /var/spool/postfix
  start_with_retry unshare --mount -- bash -c 'mount --make-rprivate / && mount --bind "$0" /var/spool/postfix && exec "$@"' \
    "$spool" "$MAILGAUGE_BIN" -c "$T/config.yaml" "$@"
}

stop_daemon() {
  local sig=${1:-TERM}
  kill -"$sig" "$PID" 2>/dev/null || true  # one that already ended: its status tells why
  STATUS=0
  wait "$PID" || STATUS=$?
  PID=""
}

prometheus_ready() { [ "$(curl -s -o /dev/null -w '%{http_code}' "$PROM/-/ready")" = 200 ]; }
prometheus_ready_or_gone() { prometheus_ready || ! kill -0 "$PROM_PID" 2>/dev/null; }

start_prometheus() {  # on a free port; another when that one was taken meanwhile
  local attempt
  for attempt in 1 2 3 4 5; do
    PROM_PORT=$("$(dirname "${BASH_SOURCE[0]}")/../../scripts/free-port")
    PROM="http://127.0.0.1:$PROM_PORT"
    prometheus --config.file="$T/prometheus.yml" --storage.tsdb.path="$T/prometheus" \
      --web.listen-address="127.0.0.1:$PROM_PORT" >"$T/prometheus.log" 2>&1 &
    PROM_PID=$!
    wait_until 30 prometheus_ready_or_gone || true
    prometheus_ready && return 0
    kill -KILL "$PROM_PID" 2>/dev/null || true
    wait "$PROM_PID" 2>/dev/null || true
    PROM_PID=""
    grep -q "address already in use" "$T/prometheus.log" || break
    echo "port $PROM_PORT was taken, attempt $attempt; trying another" >&2
  done
  echo "Prometheus did not come up:" >&2
  cat "$T/prometheus.log" >&2
  return 1
}

e2e_finish() {
  echo "$((CHECKS - FAILS)) passed, $FAILS failed"
  [ "$FAILS" -eq 0 ]
}
