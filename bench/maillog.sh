#!/usr/bin/env bash
# Mail-log parsing speed on one core (goal: at least 1,000,000 lines/s) and
# memory that does not grow with the corpus: the real capture repeated COPIES
# times with fresh IDs and addresses, parsed PASSES times, pinned to one CPU.
# BEFORE_BENCH=<another build's maillog_bench> measures that build too, in the
# same run, taking turns with this one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
BENCH=${MAILLOG_BENCH:-build/release/bench/maillog_bench}
BEFORE_BENCH=${BEFORE_BENCH:-}
COPIES=${COPIES:-2000}
PASSES=${PASSES:-5}
ROUNDS=${ROUNDS:-3}
fixture="$root/tests/fixtures/postfix_mail.log"
if [ -z "$BEFORE_BENCH" ]; then
  taskset -c 0 "$BENCH" "$fixture" "$COPIES" "$PASSES"
  exit 0
fi
out=$(mktemp -d /tmp/maillog-bench.XXXXXX)
trap 'rm -rf "$out"' EXIT
for r in $(seq 1 "$ROUNDS"); do
  taskset -c 0 "$BEFORE_BENCH" "$fixture" "$COPIES" "$PASSES" >"$out/before.$r"
  taskset -c 0 "$BENCH" "$fixture" "$COPIES" "$PASSES" >"$out/after.$r"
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
