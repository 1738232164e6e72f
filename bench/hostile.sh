#!/usr/bin/env bash
# The daemon under hostile clients, against the goals it must meet:
#   1. 2,000 slowloris + 1,100 idle connections at ulimit -n 1024: 100
#      sequential scrapes all 200, the slowest under 100 ms, RSS under 32 MB;
#   2. 4 connections streaming 256 MiB of chunk extension each: RSS grows by
#      less than 16 MB and the connections are closed;
#   3. a silent and a dripping connection closed within 15 s;
#   4. soak: wrk -c16 for SOAK (10 min) on a 500-file spool: 0 errors, RSS
#      within 1 MB from minute 1 to the end.
# Release build, run as root (the spool is bind-mounted privately).
source "$(dirname "$0")/common.sh"
SOAK=${SOAK:-600}
HC="python3 $(dirname "$0")/../tests/e2e/hostile_client.py"
verdict() { if [ "$1" = 1 ]; then echo PASS; else echo FAIL; fi; }

spool="$W/spool"
mkdir -p "$spool"
"$TOOL" make "$spool" 500
old_limit=$(ulimit -S -n)
ulimit -S -n 1024
start_mailgauge "$spool"
ulimit -S -n "$old_limit"
port=${MG_URL#http://127.0.0.1:}
port=${port%%/*}
echo "daemon pid $MG_PID, RLIMIT_NOFILE soft $(awk '/Max open files/ { print $4 }' "/proc/$MG_PID/limits")"

# --- 1: slowloris and idle crowd ---------------------------------------------
$HC "$port" hold 2000 slowloris 120 >"$W/slow" &
PIDS+=($!)
$HC "$port" hold 1100 idle 120 >"$W/idle" &
PIDS+=($!)
for _ in $(seq 1 600); do
  grep -q ready "$W/slow" 2>/dev/null && grep -q ready "$W/idle" 2>/dev/null && break
  sleep 0.1
done
echo "crowd: $(cat "$W/slow") slowloris, $(cat "$W/idle") idle opened"
sleep 6 # the slowloris clients have dripped and reconnected at least once
ok=0
for _ in $(seq 1 100); do
  read -r code t <<<"$(curl -s -o /dev/null -w '%{http_code} %{time_total}' "$MG_URL")"
  [ "$code" = 200 ] && ok=$((ok + 1))
  echo "$t" >>"$W/times"
done
slowest=$(sort -g "$W/times" | tail -1)
median=$(sort -g "$W/times" | sed -n 50p)
rss=$(rss_kb "$MG_PID")
threads=$(awk '/^Threads:/ { print $2 }' "/proc/$MG_PID/status")
slow_ms=$(awk -v s="$slowest" 'BEGIN { printf "%.1f", s * 1000 }')
echo "1. scrapes 200: $ok/100, median $(awk -v s="$median" 'BEGIN { printf "%.1f", s * 1000 }') ms, slowest ${slow_ms} ms, RSS ${rss} kB, threads $threads" \
  "-> $(verdict "$(awk -v ok="$ok" -v ms="$slow_ms" -v r="$rss" 'BEGIN { print (ok == 100 && ms < 100 && r < 32768) }')")"
kill "${PIDS[@]:1}" 2>/dev/null || true
sleep 2

# --- 2: endless chunk extensions ------------------------------------------------
before=$(rss_kb "$MG_PID")
for i in 1 2 3 4; do $HC "$port" chunkext 256 >"$W/ext.$i" & done
wait $(jobs -p | tail -4) 2>/dev/null || true  # killed crowd jobs report failure
after=$(rss_kb "$MG_PID")
closed=$(cat "$W"/ext.* | grep -Ec '^(closed after|sent all eof HTTP/1.1 413)' || true)
echo "2. chunk extension x4: RSS ${before} -> ${after} kB (+$((after - before)) kB), closed $closed/4:" \
  "$(cat "$W"/ext.* | tr '\n' ';') -> $(verdict "$((after - before < 16384 && closed == 4))")"

# --- 3: silent and dripping connections -----------------------------------------
$HC "$port" closed silent >"$W/silent" &
silent_pid=$!
$HC "$port" closed drip >"$W/drip"
wait "$silent_pid"
s=$(cat "$W/silent") d=$(cat "$W/drip")
echo "3. silent closed after $s s, dripping after $d s" \
  "-> $(verdict "$(awk -v s="$s" -v d="$d" 'BEGIN { print (s != "open" && d != "open" && s <= 15 && d <= 15) }')")"

# --- 4: soak -------------------------------------------------------------------
wrk -t2 -c16 -d"${SOAK}s" "$MG_URL" >"$W/wrk" 2>&1 &
wrk_pid=$!
sleep 60
rss1=$(rss_kb "$MG_PID")
wait "$wrk_pid"
rss10=$(rss_kb "$MG_PID")
reqs=$(awk '/requests in/ { print $1 }' "$W/wrk")
errors=$(awk '/Socket errors|Non-2xx/ { for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+,?$/) n += $i } END { print n + 0 }' "$W/wrk")
echo "4. soak ${SOAK} s: $reqs requests, $errors errors, RSS minute 1 ${rss1} kB, end ${rss10} kB" \
  "(delta $((rss10 - rss1)) kB) -> $(verdict "$((errors == 0 && rss10 - rss1 < 1024 && rss1 - rss10 < 1024))")"
