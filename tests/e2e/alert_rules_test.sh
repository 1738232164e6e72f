#!/usr/bin/env bash
# The shipped Prometheus rules: promtool lints them and runs their unit tests,
# which make every alert fire and stay quiet on synthetic series and check the
# recorded rates and ratios.
source "${E2E_LIB:-$(dirname "$0")/lib.sh}"
e2e_init

rules=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../contrib/prometheus" && pwd)
check "promtool check rules" promtool check rules "$rules/mailgauge-rules.yml" "$rules/mailgauge-alerts.yml"
check "promtool test rules" promtool test rules "$rules/mailgauge-rules.test.yml" "$rules/mailgauge-alerts.test.yml"

# Each alert has a summary and a description, and a unit test that names it.
docs=$(cd "$rules/../.." && pwd)
for alert in $(awk '$1 == "-" && $2 == "alert:" { print $3 }' "$rules/mailgauge-alerts.yml"); do
  expect_contains "test of $alert" "$rules/mailgauge-alerts.test.yml" "alertname: $alert"
  expect_contains "$alert in the operator's docs" <(cat "$docs/README.md" "$docs/docs/operating.md") "| \`$alert\` |"
done
check "summary and description on every alert" python3 - "$rules/mailgauge-alerts.yml" <<'PY'
import sys, yaml
groups = yaml.safe_load(open(sys.argv[1]))["groups"]
alerts = [r for g in groups for r in g["rules"] if "alert" in r]
bad = [r["alert"] for r in alerts
       if not r.get("annotations", {}).get("summary") or not r["annotations"].get("description")]
sys.exit(1 if bad or not alerts else 0)
PY

e2e_finish
