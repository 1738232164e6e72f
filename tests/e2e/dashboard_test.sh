#!/usr/bin/env bash
# The Grafana dashboard and the Prometheus rules against the real thing: the
# daemon on the real-Postfix fixture spool, following the fixture mail log,
# scraped every second by a real Prometheus (loopback, private data directory)
# that loads the recording and alert rules. dashboard_check.py then checks the
# dashboard's structure and runs every variable query, panel query and rule
# expression through Prometheus's HTTP API.
source "${E2E_LIB:-$(dirname "$0")/lib.sh}"
e2e_init
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
fixtures=$here/../fixtures
contrib=$here/../../contrib

# The groups of families this tree exports (queues, maillog, domains). A query
# that needs a group not listed still runs and must not fail, but may be empty;
# the groups' configuration and fixtures are used only when listed.
ready=queues,maillog,domains
has() { [[ ",$ready," == *",$1,"* ]]; }

mkdir -p "$T/spool"
tar xzf "$fixtures/postfix_spool.tar.gz" -C "$T/spool"
# The master's pid file, as Postfix writes it, naming a live process: this shell.
mkdir -p "$T/spool/pid"
printf '%32d\n' $$ >"$T/spool/pid/master.pid"
queues=("queues:" "  extra: [deferred]" "  message_age: true" "  spool_directory: $T/spool")
if has domains; then
  # The spool with several destinations and delay reasons joins the first:
  # both come from a real Postfix, with distinct queue ids.
  tar xzf "$fixtures/postfix_domains.tar.gz" -C "$T/spool"
  queues+=("  domains:" "    queues: [deferred, active]" "    top: 10" "  defer_reasons: true")
fi
maillog=()
if has maillog; then
  : >"$T/mail.log"
  maillog=("maillog:" "  path: $T/mail.log" "  top:" "    window: 1h")
fi
write_config "${queues[@]}" "${maillog[@]}"
start_daemon

# --- Prometheus ----------------------------------------------------------------------
PROM_PID=""
trap '[ -z "$PROM_PID" ] || kill -KILL "$PROM_PID" 2>/dev/null || true; e2e_cleanup' EXIT
cat >"$T/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
rule_files:
  - $contrib/prometheus/mailgauge-rules.yml
  - $contrib/prometheus/mailgauge-alerts.yml
scrape_configs:
  - job_name: mailgauge
    static_configs:
      - targets: ["127.0.0.1:$PORT"]
EOF
# The first value of an instant query, or nothing.
prom_value() {
  curl -s --get --data-urlencode "query=$1" "$PROM/api/v1/query" | python3 -c '
import json, sys
r = json.load(sys.stdin)["data"]["result"]
print(r[0]["value"][1] if r else "")'
}
# Waits (up to a minute) until an instant query returns the value wanted.
wait_for_value() {  # what query value
  local got=""
  for _ in $(seq 1 300); do
    got=$(prom_value "$2" 2>/dev/null || true)
    [ "$got" = "$3" ] && return 0
    sleep 0.2
  done
  fail "$1: $2 is [$got] after a minute, not $3"
  return 1
}

check "Prometheus starts" start_prometheus
instance=127.0.0.1:$PORT
wait_for_value "three scrapes" "count_over_time(up{job=\"mailgauge\"}[1m]) >= bool 3" 1

if has maillog; then
  # The log source starts at the end of the file: write only once Prometheus
  # has seen it up. Written twice, so that every series the log makes exists
  # before it grows and its rate is not 0.
  wait_for_value "log source up" "min_over_time(postfix_maillog_source_up[1m])" 1
  lines=$(awk '$1 == "postfix_log_lines_total" { print $2 }' "$fixtures/postfix_mail_counts.txt")
  for pass in 1 2; do
    cat "$fixtures/postfix_mail.log" >>"$T/mail.log"
    wait_for_value "log pass $pass scraped" "sum(postfix_log_lines_total)" $((pass * lines))
    # Two more scrapes and rule evaluations on top of this pass.
    wait_for_value "log pass $pass settled" \
      "count_over_time(sum(postfix_log_lines_total)[3s:1s]) >= bool 3 and min_over_time(sum(postfix_log_lines_total)[3s:1s]) == bool $((pass * lines))" 1
  done
  # Series born in the first pass grow only in the second (those published at
  # 0 from the start and never counted stay at 0).
  wait_for_value "rules evaluated on the second pass" \
    "min(instance_service_status:postfix_delivery_attempts:rate5m unless on (job, instance, service, status) postfix_delivery_attempts_total == 0) > bool 0" 1
fi

check "dashboard and rules against Prometheus" python3 "$here/dashboard_check.py" "$contrib" "$PROM" \
  mailgauge "$instance" "$ready" 5m
kill -TERM "$PROM_PID"
wait "$PROM_PID" || true
PROM_PID=""
stop_daemon TERM
expect_eq "the daemon stops cleanly" 0 "$STATUS"

e2e_finish
