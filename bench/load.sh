#!/usr/bin/env bash
# Load over loopback with keep-alive: mailgauge against the setup an operator
# would otherwise script, prometheus-node-exporter's textfile collector over a
# file holding the same eleven gauges. Both measured in the same run.
# mailgauge lists the queues on every scrape, so it is measured over spools of
# several sizes (files spread over the five queues); the peer only reads its file.
# Idle RSS is read after one scrape, peak RSS after the load.
# BEFORE_BIN names a second build (say, the previous commit's) to measure too.
# `bench/load.sh tls` measures --web.config.file instead (see load_tls.sh).
source "$(dirname "$0")/common.sh"
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-16}
SPOOL_SIZES=${SPOOL_SIZES:-"0 50 500"}
if [ "${1:-}" = tls ]; then
  source "$(dirname "$0")/load_tls.sh"
  exit 0
fi

run_wrk() {  # url -> "rps p50 p90 p99"
  wrk -t2 -c"$CONNECTIONS" -d"$DURATION" --latency "$1" | awk '
    /Requests\/sec/ { rps = $2 }
    /^ +50%/ { p50 = $2 } /^ +90%/ { p90 = $2 } /^ +99%/ { p99 = $2 }
    END { print rps, p50, p90, p99 }'
}
row() { printf '%-26s %10s %9s %9s %9s %10s %10s\n' "$@"; }

row peer req/s p50 p90 p99 idle_kB peak_kB
declare -A rps peak idle
BUILDS="after ${BEFORE_BIN:+before}"
for n in $SPOOL_SIZES; do
  spool="$W/spool-$n"
  mkdir -p "$spool"
  "$TOOL" make "$spool" "$n"
  for build in $BUILDS; do
    BIN=$(build_bin "$build") start_mailgauge "$spool"
    curl -s -o "$W/sample.prom" "$MG_URL"
    idle[$n.$build]=$(rss_kb "$MG_PID")
    read -r r p50 p90 p99 <<<"$(run_wrk "$MG_URL")"
    rps[$n.$build]=$r
    peak[$n.$build]=$(hwm_kb "$MG_PID")
    row "mailgauge $build ($n)" "$r" "$p50" "$p90" "$p99" "${idle[$n.$build]}" "${peak[$n.$build]}"
    kill "$MG_PID"; wait "$MG_PID" 2>/dev/null || true
  done
done

mkdir -p "$W/textfile"
cp "$W/sample.prom" "$W/textfile/postfix.prom"
ne_port=$("$(dirname "$0")/../scripts/free-port")
prometheus-node-exporter --collector.disable-defaults --collector.textfile \
  --collector.textfile.directory="$W/textfile" --web.disable-exporter-metrics \
  --web.listen-address="127.0.0.1:$ne_port" >/dev/null 2>"$W/ne.err" &
NE_PID=$!
PIDS+=("$NE_PID")
NE_URL="http://127.0.0.1:$ne_port/metrics"
wait_http "$NE_URL"
curl -s -o /dev/null "$NE_URL"
ne_idle=$(rss_kb "$NE_PID")
read -r ne_rps p50 p90 p99 <<<"$(run_wrk "$NE_URL")"
ne_peak=$(hwm_kb "$NE_PID")
row node-exporter "$ne_rps" "$p50" "$p90" "$p99" "$ne_idle" "$ne_peak"

rps_goal() {  # files -> the least requests/s ratio to the peer, where one is set
  case $1 in 50) echo 3 ;; 500) echo 2.5 ;; esac
}
echo
for n in $SPOOL_SIZES; do
  g=$(rps_goal "$n")
  for build in $BUILDS; do
    r=$(ratio "${rps[$n.$build]}" "$ne_rps")
    if [ -n "$g" ]; then
      echo "$build, $n files: requests/s ${r}x node-exporter's (goal >= $g): $(meets "$r" '>=' "$g")"
    else
      echo "$build, $n files: requests/s ${r}x node-exporter's (no goal at this size)"
    fi
    r=$(ratio "${peak[$n.$build]}" "$ne_peak")
    echo "$build, $n files: peak RSS ${r}x node-exporter's (goal <= 0.3): $(meets "$r" '<=' 0.3)"
    echo "$build, $n files: idle RSS ${idle[$n.$build]} kB (goal < 6144 kB): $(meets "${idle[$n.$build]}" '<' 6144)"
  done
done
