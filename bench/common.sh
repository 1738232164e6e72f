# Shared by the benchmark scripts: a daemon over a spool in a private mount
# namespace, and readings of its memory.
set -euo pipefail
BIN=${MAILGAUGE_BIN:-build/release/src/mailgauge}
TOOL=${SPOOL_TOOL:-build/release/bench/spool_tool}
W=$(mktemp -d /tmp/mailgauge-bench.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$W"
}
trap cleanup EXIT

wait_http() {  # url
  for _ in $(seq 1 200); do curl -s -o /dev/null "$1" && return 0; sleep 0.05; done
  echo "no answer from $1" >&2
  return 1
}

# start_mailgauge SPOOL -> sets MG_PID, MG_URL
start_mailgauge() {
  local spool=$1 port
  port=$("$(dirname "${BASH_SOURCE[0]}")/../scripts/free-port")
  printf 'port: %s\nlog:\n  log_path: %s/exporter.log\n%s\n' "$port" "$W" "${MG_EXTRA_CONFIG:-}" >"$W/config.yaml"
  mkdir -p /var/spool/postfix
  unshare --mount -- bash -c 'mount --make-rprivate / && mount --bind "$0" /var/spool/postfix && exec "$1" -c "$2"' \
    "$spool" "$BIN" "$W/config.yaml" >/dev/null 2>"$W/mailgauge.err" &
  MG_PID=$!
  PIDS+=("$MG_PID")
  MG_URL="http://127.0.0.1:$port/metrics"
  wait_http "$MG_URL"
}

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
hwm_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.2f", a / b }'; }
