#!/usr/bin/env bash
# Mail-log parsing speed on one core (goal: at least 1,000,000 lines/s) and
# memory that does not grow with the corpus: the real capture repeated COPIES
# times with fresh IDs and addresses, parsed PASSES times, pinned to one CPU.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
BENCH=${MAILLOG_BENCH:-build/release/bench/maillog_bench}
COPIES=${COPIES:-2000}
PASSES=${PASSES:-5}
taskset -c 0 "$BENCH" "$root/tests/fixtures/postfix_mail.log" "$COPIES" "$PASSES"
