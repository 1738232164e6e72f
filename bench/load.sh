#!/usr/bin/env bash
# Load over loopback with keep-alive: mailgauge against the setup an operator
# would otherwise script, prometheus-node-exporter's textfile collector over a
# file holding the same eleven gauges. Both measured in the same run.
source "$(dirname "$0")/common.sh"
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-16}
# A healthy mail host keeps its queues near empty; raise this to see the
# cost of the directory work itself.
SPOOL_FILES=${SPOOL_FILES:-50}

spool="$W/spool"
mkdir -p "$spool"
"$TOOL" make "$spool" "$SPOOL_FILES"
start_mailgauge "$spool"
curl -s -o "$W/sample.prom" "$MG_URL"
mg_idle=$(rss_kb "$MG_PID")

mkdir -p "$W/textfile"
cp "$W/sample.prom" "$W/textfile/postfix.prom"
ne_port=$(free_port)
prometheus-node-exporter --collector.disable-defaults --collector.textfile \
  --collector.textfile.directory="$W/textfile" --web.disable-exporter-metrics \
  --web.listen-address="127.0.0.1:$ne_port" >/dev/null 2>"$W/ne.err" &
NE_PID=$!
PIDS+=("$NE_PID")
NE_URL="http://127.0.0.1:$ne_port/metrics"
wait_http "$NE_URL"
curl -s -o /dev/null "$NE_URL"
ne_idle=$(rss_kb "$NE_PID")

run_wrk() {  # url -> "rps p50 p90 p99"
  wrk -t2 -c"$CONNECTIONS" -d"$DURATION" --latency "$1" | awk '
    /Requests\/sec/ { rps = $2 }
    /^ +50%/ { p50 = $2 } /^ +90%/ { p90 = $2 } /^ +99%/ { p99 = $2 }
    END { print rps, p50, p90, p99 }'
}
read -r mg_rps mg_p50 mg_p90 mg_p99 <<<"$(run_wrk "$MG_URL")"
mg_peak=$(hwm_kb "$MG_PID")
read -r ne_rps ne_p50 ne_p90 ne_p99 <<<"$(run_wrk "$NE_URL")"
ne_peak=$(hwm_kb "$NE_PID")

printf '%-16s %10s %9s %9s %9s %10s %10s\n' peer req/s p50 p90 p99 idle_kB peak_kB
printf '%-16s %10s %9s %9s %9s %10s %10s\n' mailgauge "$mg_rps" "$mg_p50" "$mg_p90" "$mg_p99" "$mg_idle" "$mg_peak"
printf '%-16s %10s %9s %9s %9s %10s %10s\n' node-exporter "$ne_rps" "$ne_p50" "$ne_p90" "$ne_p99" "$ne_idle" "$ne_peak"
echo "requests/s ratio (mailgauge / node-exporter): $(ratio "$mg_rps" "$ne_rps")  (goal >= 2)"
echo "peak RSS ratio   (mailgauge / node-exporter): $(ratio "$mg_peak" "$ne_peak")  (goal <= 0.33)"
echo "idle RSS of mailgauge: $mg_idle kB  (goal < 8192)"
