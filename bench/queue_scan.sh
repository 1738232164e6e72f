#!/usr/bin/env bash
# One scrape of the metrics path over two kinds of spool: files spread evenly
# over the five queues (SIZES: 10k, 100k and 1M), and lopsided as when one
# destination stalls, LOPSIDED_SHARE percent (90) of the files in active and
# the rest spread over the other four (LOPSIDED_SIZES: 1M). Beside each, floors
# measured in the same run on one CPU: the five listings a scrape needs (one
# per queue, one thread, getdents64 + fstatat), the ten that count and size
# used to cost when listed apart, and `find`.
# A time is the median of RUNS (the goals give the slowest too), after one
# warm-up scrape; the five-listing floor is taken beside each build's scrapes,
# in turns with them. "One scrape" is the daemon on all CPUs; it is also
# pinned to 1, 2 and 4 CPUs (all there are, if fewer) for the scaling table.
# Then the memory a scrape adds, and a crowd of concurrent scrapes against one (spread spool of CROWD_SIZE files).
# BEFORE_BIN names a second build (say, the previous commit's) to measure on
# the same spools. An empty SIZES or LOPSIDED_SIZES skips that kind of spool.
source "$(dirname "$0")/common.sh"
SIZES=${SIZES-"10000 100000 1000000"}
LOPSIDED_SIZES=${LOPSIDED_SIZES-1000000}
LOPSIDED_SHARE=${LOPSIDED_SHARE:-90}
RUNS=${RUNS:-5}
CROWD=${CROWD:-64}
CROWD_SIZE=${CROWD_SIZE:-100000}
CROWD_RUNS=${CROWD_RUNS:-3}
SCALE_CPUS="1 2 4"
BUILDS="after ${BEFORE_BIN:+before}"

crowd() {  # k -> wall seconds of one curl making k concurrent scrapes; non-200s to crowd.codes
  local s urls=()
  for _ in $(seq "$1"); do urls+=(-o /dev/null "$MG_URL"); done
  s=$(date +%s%N)
  curl -s -Z --parallel-immediate --parallel-max "$1" -w '%{http_code}\n' "${urls[@]}" 2>/dev/null \
    >>"$W/crowd.codes"
  awk -v ns="$(( $(date +%s%N) - s ))" 'BEGIN { printf "%.6f\n", ns / 1e9 }'
}
human() {  # files -> 1M, 100k, 12345
  awk -v n="$1" 'BEGIN {
    if (n >= 1e6 && n % 1e6 == 0) print n / 1e6 "M"
    else if (n >= 1e3 && n % 1e3 == 0) print n / 1e3 "k"
    else print n }'
}
goal() {  # kind files -> the most one scrape may take, as a share of the floor, where one is set
  case "$1 $2" in
    "lopsided 1000000") [ "$LOPSIDED_SHARE" = 90 ] && echo 0.6 ;;
    "spread 100000") echo 0.55 ;;
  esac
  return 0
}

declare -A all_f5 worst_f5 scale
CASES=()
printf '%-9s %-8s %-7s %10s %10s %10s %10s %9s %9s %s\n' \
  spool files build floor5_s floor10_s scrape1_s scrapeN_s 1cpu/f5 Ncpu/f5 "rss idle/peak kB"
run_case() {  # kind files active-percent
  local kind=$1 n=$2 spool="$W/spool-$1-$2" floor5 floor10 find_s build idle one all peak k cpus runs c c1
  CASES+=("$kind $n")
  mkdir -p "$spool"
  "$TOOL" make "$spool" "$n" "$3"
  "$TOOL" floor "$spool" 1 >/dev/null  # warm the caches alike for all
  floor10=$(taskset -c "$ONE_CPU" "$TOOL" floor "$spool" "$RUNS" 2)
  find_s=$(for _ in $(seq "$RUNS"); do
    s=$(date +%s%N)
    find "$spool"/{maildrop,hold,incoming,active,defer} -maxdepth 1 ! -type d -printf '%s\n' >/dev/null
    echo "$(( $(date +%s%N) - s ))e-9"
  done | median)
  for build in $BUILDS; do
    BIN=$(build_bin "$build") start_mailgauge "$spool"
    curl -s -o /dev/null "$MG_URL"
    idle=$(rss_kb "$MG_PID")
    # Floor and scrapes taken in turns, so that load which comes and goes on a
    # shared machine weighs on each ratio's two sides alike.
    rm -f "$W"/t.*
    for _ in $(seq "$RUNS"); do
      taskset -c "$ONE_CPU" "$TOOL" floor "$spool" 1 1 >>"$W/t.floor"
      for k in $SCALE_CPUS all; do
        cpus=$ALL_CPUS
        [ "$k" = all ] || cpus=$(first_cpus "$k")
        taskset -a -p -c "$cpus" "$MG_PID" >/dev/null
        curl -s -o /dev/null -w '%{time_total}\n' "$MG_URL" >>"$W/t.$k"
      done
    done
    floor5=$(median <"$W/t.floor")
    for k in $SCALE_CPUS; do scale[$kind $n $build $k]=$(ratio "$(median <"$W/t.$k")" "$floor5"); done
    one=$(median <"$W/t.1")
    all=$(median <"$W/t.all")
    all_f5[$kind $n $build]=$(ratio "$all" "$floor5")
    # A median hides a scrape that now and then runs on fewer threads.
    worst_f5[$kind $n $build]=$(ratio "$(sort -g "$W/t.all" | tail -n 1)" "$floor5")
    peak=$(hwm_kb "$MG_PID")
    printf '%-9s %-8s %-7s %10.6f %10.6f %10.6f %10.6f %9s %9s %s/%s (+%s)\n' "$kind" "$n" "$build" \
      "$floor5" "$floor10" "$one" "$all" "$(ratio "$one" "$floor5")" "${all_f5[$kind $n $build]}" \
      "$idle" "$peak" "$((peak - idle))"
    if [ "$kind" = spread ] && [ "$n" = "$CROWD_SIZE" ]; then
      runs=$CROWD_RUNS
      [ "$build" = before ] && runs=1  # each run takes dozens of scans there
      c=$(for _ in $(seq "$runs"); do crowd "$CROWD"; done | median)
      c1=$(for _ in $(seq "$runs"); do crowd 1; done | median)
      echo "          $build: $CROWD concurrent scrapes ${c}s, one ${c1}s (same client): $(ratio "$c" "$c1")x" \
        "(goal <= 2.5), non-200 replies: $(grep -vc '^200$' "$W/crowd.codes" || true)"
      rm -f "$W/crowd.codes"
    fi
    kill "$MG_PID"; wait "$MG_PID" 2>/dev/null || true
  done
  printf '          find (one pass): %.6fs\n' "$find_s"
  rm -rf "$spool"
}
for n in $SIZES; do run_case spread "$n" 20; done
for n in $LOPSIDED_SIZES; do run_case lopsided "$n" "$LOPSIDED_SHARE"; done

online=$(getconf _NPROCESSORS_ONLN)
where=online
[ "${#CPU_IDS[@]}" = "$online" ] || where=usable
for build in $BUILDS; do
  echo
  echo "Scaling, $build: one scrape / five-listing floor, the daemon pinned to k CPUs"
  printf '%-20s' "k"
  for c in "${CASES[@]}"; do read -r kind n <<<"$c"; printf ' %14s' "$kind $(human "$n")"; done
  echo
  for k in $SCALE_CPUS; do
    label=$k
    [ "$k" -gt "${#CPU_IDS[@]}" ] && label="$k (only ${#CPU_IDS[@]} $where)"
    printf '%-20s' "$label"
    for c in "${CASES[@]}"; do printf ' %14s' "${scale[$c $build $k]}"; done
    echo
  done
done

echo
echo "Goals (one scrape: median of $RUNS on all CPUs; floor: the five listings on one thread, one CPU):"
for c in "${CASES[@]}"; do
  read -r kind n <<<"$c"
  g=$(goal "$kind" "$n")
  for build in $BUILDS; do
    r=${all_f5[$c $build]}
    if [ -n "$g" ]; then
      tail="(goal <= $g): $(meets "$r" '<=' "$g")"
    else
      tail="(no goal at this size)"
    fi
    echo "$build, $(human "$n") $kind: one scrape ${r}x the single-thread five-listing floor" \
      "(slowest of $RUNS: ${worst_f5[$c $build]}x) $tail"
  done
done
