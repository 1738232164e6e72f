#!/usr/bin/env bash
# Mail-log parsing speed on one core (goals: at least 1,000,000 lines/s, and
# 800,000 with every `top` family on) and memory that does not grow with the
# corpus: the real capture repeated COPIES times with fresh IDs and addresses,
# parsed PASSES times, pinned to one CPU; then the top families' memory over
# DISTINCT new users, clients and domains (goal: under 8 MB of growth), in
# one interval of the window as a run of seconds fills it, and over a whole
# window (all twelve intervals full).
# BEFORE_BENCH=<another build's maillog_bench> measures that build too, in the
# same run, taking turns with this one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
BENCH=${MAILLOG_BENCH:-build/release/bench/maillog_bench}
BEFORE_BENCH=${BEFORE_BENCH:-}
COPIES=${COPIES:-2000}
PASSES=${PASSES:-5}
DISTINCT=${DISTINCT:-1000000}
ROUNDS=${ROUNDS:-3}
fixture="$root/tests/fixtures/postfix_mail.log"
# The verdicts on the top families, from one run's output.
top_goals() {
  awk '/^top / { v = $(NF-2); printf "goal: with every top family >= 800,000 lines/s on one core: %s (%.0f)\n", (v >= 800000 ? "met" : "missed"), v }
       /^RSS with every top family/ { g = $(NF-1); gsub(/[^0-9-]/, "", g)
         printf "goal: RSS growth over the distinct keys < 8 MB: %s (%s KiB)\n", (g < 8192 ? "met" : "missed"), g }' "$1"
}
if [ -z "$BEFORE_BENCH" ]; then
  out=$(mktemp /tmp/maillog-bench.XXXXXX)
  trap 'rm -f "$out"' EXIT
  taskset -c 0 "$BENCH" "$fixture" "$COPIES" "$PASSES" "$DISTINCT" | tee "$out"
  top_goals "$out"
  exit 0
fi
out=$(mktemp -d /tmp/maillog-bench.XXXXXX)
trap 'rm -rf "$out"' EXIT
for r in $(seq 1 "$ROUNDS"); do
  taskset -c 0 "$BEFORE_BENCH" "$fixture" "$COPIES" "$PASSES" "$DISTINCT" >"$out/before.$r"
  taskset -c 0 "$BENCH" "$fixture" "$COPIES" "$PASSES" "$DISTINCT" >"$out/after.$r"
done
cat "$out/after.1"
# The median of the rounds' "ingest" lines per CPU second, per build.
ingest() { cat "$out/$1".* | awk '/^ingest/ { print $(NF-2) }' | sort -g |
  awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
for b in before after; do
  echo "$b, each round: $(cat "$out/$b".* | awk '/^ingest/ { printf "%s ", $(NF-2) }')"
done
before=$(ingest before)
after=$(ingest after)
verdict=$(awk -v v="$after" 'BEGIN { print (v >= 1000000 ? "met" : "missed") }')
printf 'ingest lines per CPU second, median of %s rounds: before %.0f, after %.0f (after/before %.2f)\n' \
  "$ROUNDS" "$before" "$after" "$(awk -v a="$after" -v b="$before" 'BEGIN { print a / b }')"
printf 'goal: after >= 1,000,000 lines/s on one core: %s\n' "$verdict"
top_goals "$out/after.1"
