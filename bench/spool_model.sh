#!/usr/bin/env bash
# The queue watch held to a fresh listing under random operations on a spool
# (tests/spool/spool_model_test.cpp in its long mode): random seeds for
# DURATION seconds (1800), each printed with its parameters and the
# operations of each kind it ran, then their sum over every seed. A failing
# seed ends the run with the seed, the operation and the last ones before it;
# MAILGAUGE_MODEL_SEED=<seed> runs it again.
# MODEL_TEST: the test binary of an existing build (make test-asan's by
# default; a TSan build's works too); SEED: the first seed (random by default).
source "$(dirname "$0")/common.sh"
MODEL_TEST=${MODEL_TEST:-build/asan/tests/spool/spool_test}
DURATION=${DURATION:-1800}
if [ ! -x "$MODEL_TEST" ]; then
  echo "no $MODEL_TEST: build it first (make test-asan), or set MODEL_TEST" >&2
  exit 1
fi

set +o pipefail
env MAILGAUGE_MODEL_SECONDS="$DURATION" ${SEED:+MAILGAUGE_MODEL_SEED="$SEED"} \
  "$MODEL_TEST" --gtest_filter='SpoolModelLongTest.*' --gtest_color=no 2>&1 |
  tee "$W/model.log" | { grep -v -e '^\[' -e '^Running main' -e '^Note: ' || true; }
status=${PIPESTATUS[0]}
echo "operations over $(grep -c '^seed [0-9]*: ' "$W/model.log") seeds:"
awk '/^  [0-9]+ operations/ {
       for (i = 1; i <= NF; i++) if (split($i, kv, "=") == 2) n[kv[1]] += kv[2]
     }
     END { for (k in n) printf "  %-14s %d\n", k, n[k] }' "$W/model.log" | sort
exit "$status"
