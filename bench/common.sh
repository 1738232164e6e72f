# Shared by the benchmark scripts: a daemon over a spool in a private mount
# namespace, readings of its memory and of its scrape times, the CPUs to pin it
# to, the binary of each build measured, and verdicts against goals.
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

# launch_mailgauge SPOOL CONFIG -> sets MG_PID, MG_URL, without waiting
launch_mailgauge() {
  local spool=$1 port
  port=$("$(dirname "${BASH_SOURCE[0]}")/../scripts/free-port")
  printf 'port: %s\nlog:\n  log_path: %s/exporter.log\n%s\n' "$port" "$W" "$2" >"$W/config.yaml"
  mkdir -p /var/spool/postfix
  unshare --mount -- bash -c 'mount --make-rprivate / && mount --bind "$0" /var/spool/postfix && exec "$1" -c "$2"' \
    "$spool" "$BIN" "$W/config.yaml" >/dev/null 2>"$W/mailgauge.err" &
  MG_PID=$!
  PIDS+=("$MG_PID")
  MG_URL="http://127.0.0.1:$port/metrics"
}

# start_mailgauge SPOOL -> sets MG_PID, MG_URL
start_mailgauge() {
  launch_mailgauge "$1" "${MG_EXTRA_CONFIG:-}"
  wait_http "$MG_URL"
}

# start_idle SPOOL CONFIG: waited for on /healthz, so that idle means no
# scrape has run yet.
start_idle() {
  launch_mailgauge "$1" "$2"
  wait_http "${MG_URL%/metrics}/healthz"
}

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
hwm_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.2f", a / b }'; }

# A reply's figures that a daemon started afresh must give too: all but the
# clock, the ages it moves and the watch's own gauge, sorted.
exact() {
  grep -v -e '^#' -e 'age_seconds' -e '^postfix_collection_timestamp' \
    -e '^postfix_queue_watch_answering' "$1" | sort
}
# quiet_verdict KEPT FRESH [INDENT]: whether a daemon's figures, once quiet,
# equal a fresh daemon's, and where they differ.
quiet_verdict() {
  if cmp -s "$1" "$2"; then
    echo "${3:-}quiet: every figure equals a fresh daemon's ($(wc -l <"$2") series)"
  else
    echo "${3:-}quiet: figures differ from a fresh daemon's:"
    diff "$1" "$2" | head -20
  fi
}

median() { sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
scrapes() {  # n -> median seconds of n sequential scrapes of MG_URL
  for _ in $(seq "$1"); do curl -s -o /dev/null -w '%{time_total}\n' "$MG_URL"; done | median
}

# The CPUs this shell may use, one id a line: an affinity list need not start at 0.
mapfile -t CPU_IDS < <(taskset -c -p $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ last = NF == 2 ? $2 : $1; for (i = $1; i <= last; i++) print i }')
first_cpus() {  # k -> the first k usable CPUs (all of them if fewer), as a taskset list
  local ids=("${CPU_IDS[@]:0:$1}")
  (IFS=,; echo "${ids[*]}")
}
ALL_CPUS=$(first_cpus "${#CPU_IDS[@]}")
ONE_CPU=${CPU_IDS[0]}

build_bin() {  # after|before -> the binary measured as that build
  if [ "$1" = before ]; then echo "$BEFORE_BIN"; else echo "$BIN"; fi
}
meets() {  # value op goal (op: <=, >= or <) -> met | missed
  awk -v v="$1" -v op="$2" -v g="$3" 'BEGIN {
    ok = v != "n/a" && (op == "<=" ? v <= g : op == ">=" ? v >= g : v < g)
    print ok ? "met" : "missed" }'
}
