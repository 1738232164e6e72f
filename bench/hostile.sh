#!/usr/bin/env bash
# The daemon under hostile clients, against the goals it must meet:
#   1. 2,000 slowloris + 1,100 idle connections at ulimit -n 1024: 100
#      sequential scrapes all 200, the slowest under 100 ms, RSS under 32 MB;
#   2. 4 connections streaming 256 MiB of chunk extension each: RSS grows by
#      less than 16 MB and the connections are closed;
#   3. a silent and a dripping connection closed within 15 s;
#   4. soak: wrk -c16 for SOAK (10 min) on a 500-file spool: 0 errors, RSS
#      within 1 MB from minute 1 to the end;
#   5. each attack on what a request makes the daemon hold, and on its
#      connection slots, on a fresh daemon at ulimit -n 1024: peak RSS under
#      128 MB, and a fresh scrape (every 0.5 s) answers 200 within 2 s during
#      and after the attack. The reply a reader leaves unread is made as large
#      as the configuration allows with EXTRA extra queues (64, the most it
#      takes: about 83 KB);
#   6. graceful stop with 100 connections mid-header and 10 mid-reply, and
#      during each attack of part 5: exit within 1.2 s, status 0, in each of
#      STOP_RUNS (10) runs;
#   7. 600 clients that never read a large reply (EXTRA queues with the
#      domain families of each, TOPS "16 58": about 255 KB and 632 KB):
#      peak RSS under 64 MB;
#   8. part 7's 600 stalled readers of the 255 KB reply, each naming a
#      scrape timeout of its own, in turn in each band of timeouts that share
#      renders (under 1 s, 1, 2-3, 4-7, ... 32-63 s, 64 s and more): peak RSS
#      under 64 MB.
# PARTS picks some ("5 6"), ATTACKS some attacks of part 5 ("noread
# trickle"). Parts 5 to 8 measure BEFORE_BIN too when it is set, in the same
# run. Release build, run as root (the spool is bind-mounted privately).
source "$(dirname "$0")/common.sh"
SOAK=${SOAK:-600}
PARTS=${PARTS:-1 2 3 4 5 6 7 8}
STOP_RUNS=${STOP_RUNS:-10}
TOPS=${TOPS:-16 58}
BUILDS="after ${BEFORE_BIN:+before}"
DOMTOOL=${DOMAIN_SPOOL:-build/release/bench/domain_spool}
EXTRA=${EXTRA:-64}
ATTACKS=${ATTACKS:-fields bigheader unfinished accept pipeline noread trickle}
part() { [[ " $PARTS " == *" $1 "* ]]; }
HC="python3 $(dirname "$0")/../tests/e2e/hostile_client.py"
verdict() { if [ "$1" = 1 ]; then echo PASS; else echo FAIL; fi; }

spool="$W/spool"
mkdir -p "$spool"
"$TOOL" make "$spool" 500
old_limit=$(ulimit -S -n)
start_1024() {  # a daemon at the unit's descriptor limit; sets port
  ulimit -S -n 1024
  start_mailgauge "$spool"
  ulimit -S -n "$old_limit"
  port=${MG_URL#http://127.0.0.1:}
  port=${port%%/*}
}
stop_daemon() { kill "$MG_PID"; wait "$MG_PID" 2>/dev/null || true; }
start_1024
echo "daemon pid $MG_PID, RLIMIT_NOFILE soft $(awk '/Max open files/ { print $4 }' "/proc/$MG_PID/limits")"

if part 1; then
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
fi

if part 2; then

# --- 2: endless chunk extensions ------------------------------------------------
before=$(rss_kb "$MG_PID")
for i in 1 2 3 4; do $HC "$port" chunkext 256 >"$W/ext.$i" & done
wait $(jobs -p | tail -4) 2>/dev/null || true  # killed crowd jobs report failure
after=$(rss_kb "$MG_PID")
closed=$(cat "$W"/ext.* | grep -Ec '^(closed after|sent all eof HTTP/1.1 413)' || true)
echo "2. chunk extension x4: RSS ${before} -> ${after} kB (+$((after - before)) kB), closed $closed/4:" \
  "$(cat "$W"/ext.* | tr '\n' ';') -> $(verdict "$((after - before < 16384 && closed == 4))")"

fi

if part 3; then
# --- 3: silent and dripping connections -----------------------------------------
$HC "$port" closed silent >"$W/silent" &
silent_pid=$!
$HC "$port" closed drip >"$W/drip"
wait "$silent_pid"
s=$(cat "$W/silent") d=$(cat "$W/drip")
echo "3. silent closed after $s s, dripping after $d s" \
  "-> $(verdict "$(awk -v s="$s" -v d="$d" 'BEGIN { print (s != "open" && d != "open" && s <= 15 && d <= 15) }')")"

fi

if part 4; then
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
fi
stop_daemon

# --- 5: memory and slot attacks ----------------------------------------------------
# One probe per 0.5 s while the attack runs, then three after; prints the
# worst probe time and the probes that were not 200 within 2 s.
probe() {  # seconds -> "worst_s bad"
  local end=$((SECONDS + $1)) worst=0 bad=0 code t
  while [ "$SECONDS" -lt "$end" ]; do
    read -r code t <<<"$(curl -s -m 5 -o /dev/null -w '%{http_code} %{time_total}' "$MG_URL" || true)"
    worst=$(awk -v a="$worst" -v b="$t" 'BEGIN { print (b > a ? b : a) }')
    awk -v c="$code" -v t="$t" 'BEGIN { exit !(c != 200 || t >= 2) }' && bad=$((bad + 1))
    sleep 0.5
  done
  echo "$worst $bad"
}
attack() {  # kind connections seconds
  local kind=$1 n=$2 secs=$3 during after hwm
  [[ " $ATTACKS " == *" $kind "* ]] || return 0
  start_1024
  $HC "$port" attack "$kind" "$n" "$secs" >"$W/attack.$kind" &
  local hc=$!
  during=$(probe "$secs")
  wait "$hc" || true
  after=$(probe 2)
  hwm=$(hwm_kb "$MG_PID")
  printf '%-11s %5s %9s %9s %-14s %-14s %s\n' "$kind" "$n" "$((hwm / 1024))" \
    "$(curl -s "$MG_URL" | wc -c)" "$during" "$after" "$(grep -v ready "$W/attack.$kind" | tr '\n' ' ')"
  stop_daemon
}
if part 5 || part 6 || part 7 || part 8; then
  mkdir -p $(seq -f "$spool/q%04g" 1 "$EXTRA")
  big_reply=$'queues:\n  message_age: true\n  extra: ['"$(seq -s, -f 'q%04g' 1 "$EXTRA")"']'
fi
if part 5; then
for build in $BUILDS; do
  BIN=$(build_bin "$build")
  echo "5. [$build] attack  conns  peakRSS_MB  reply_B  during(worst_s bad)  after(worst_s bad)  client's view"
  attack fields 300 30
  attack bigheader 2000 30
  attack unfinished 400 30
  attack accept 120 30
  attack pipeline 920 40
  MG_EXTRA_CONFIG=$big_reply attack noread 300 40
  # The server's side of a trickling reader, sampled after the write deadline
  # (the client still gets what the kernel had queued).
  if [[ " $ATTACKS " == *" trickle "* ]]; then
    MG_EXTRA_CONFIG=$big_reply start_1024
    $HC "$port" attack trickle 1 45 >/dev/null &
    trickle_pid=$!
    sleep 40
    open=$(ss -Htn state established "( sport = :$port )" | wc -l)
    echo "trickle: connections the daemon still holds after 40 s: $open"
    wait "$trickle_pid"
    stop_daemon
  fi
done
fi

# --- 6: graceful stop under load ------------------------------------------------------
# Run i stops the daemon during STOP_LOADS' i-th load (in turns): "mix" is 100
# connections mid-header and 10 mid-reply, the others part 5's attacks.
STOP_LOADS=${STOP_LOADS:-mix fields bigheader unfinished accept pipeline noread}
stop_load() {  # kind -> starts it against the daemon and waits until it is under way
  local kind=$1
  case $kind in
    mix)
      $HC "$port" attack partial 100 30 >"$W/mid-header" &
      PIDS+=($!)
      $HC "$port" attack noread 10 30 >"$W/mid-reply" &
      PIDS+=($!)
      ;;
    *)
      local n
      case $kind in fields) n=300 ;; bigheader) n=2000 ;; unfinished) n=400 ;; accept) n=120 ;;
        pipeline) n=920 ;; *) n=300 ;; esac
      $HC "$port" attack "$kind" "$n" 30 >"$W/mid-header" &
      PIDS+=($!)
      echo ready >"$W/mid-reply"
      ;;
  esac
  for _ in $(seq 1 100); do
    grep -q ready "$W/mid-header" 2>/dev/null && grep -q ready "$W/mid-reply" 2>/dev/null && break
    sleep 0.1
  done
  sleep 3 # the header bytes are in and the replies are being written
}
if part 6; then
  read -ra loads <<<"$STOP_LOADS"
  for build in $BUILDS; do
    BIN=$(build_bin "$build")
    met=0 times=""
    for i in $(seq 1 "$STOP_RUNS"); do
      kind=${loads[$(((i - 1) % ${#loads[@]}))]}
      rm -f "$W/mid-header" "$W/mid-reply"
      MG_EXTRA_CONFIG=$big_reply start_1024
      stop_load "$kind"
      t0=$(date +%s.%N)
      kill -TERM "$MG_PID"
      status=0
      wait "$MG_PID" || status=$?
      t=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
      times+=" $kind:${t}s/$status"
      awk -v t="$t" -v s="$status" 'BEGIN { exit !(t <= 1.2 && s == 0) }' && met=$((met + 1))
      kill "${PIDS[@]:1}" 2>/dev/null || true
      wait 2>/dev/null || true
    done
    echo "6. [$build] SIGTERM under load, exit within 1.2 s with status 0 in $met of $STOP_RUNS:$times" \
      "-> $(verdict "$((met == STOP_RUNS))")"
  done
fi

# --- 7: stalled readers of a large reply -------------------------------------------------
domain_queues() {  # once: the extra queues hold the domain spool's deferred messages
  [ -d "$W/dom" ] && return 0
  mkdir -p "$W/dom"
  "$DOMTOOL" make "$W/dom" 300 300 >/dev/null
  for q in $(seq -f "q%04g" 1 "$EXTRA"); do cp -r "$W/dom/deferred/." "$spool/$q/"; done
}
domain_config() {  # top -> the configuration of the large reply
  echo "$big_reply"$'\n  domains:\n    queues: [active, '"$(seq -s, -f 'q%04g' 1 "$EXTRA")"$']\n    top: '"$1"
}
if part 7; then
  domain_queues
  for build in $BUILDS; do
    BIN=$(build_bin "$build")
    for top in $TOPS; do
      MG_EXTRA_CONFIG=$(domain_config "$top") start_1024
      size=$(curl -s "$MG_URL" | wc -c)
      $HC "$port" attack noread 600 30 >"$W/stalled"
      hwm=$(hwm_kb "$MG_PID")
      echo "7. [$build] 600 stalled readers of a ${size} B reply: peak RSS $((hwm / 1024)) MB;" \
        "$(grep -v ready "$W/stalled" | tr '\n' ' ')-> $(verdict "$((hwm < 65536))")"
      stop_daemon
    done
  done
fi

# --- 8: stalled readers, each naming its own scrape timeout ------------------------------
if part 8; then
  domain_queues
  for build in $BUILDS; do
    BIN=$(build_bin "$build")
    MG_EXTRA_CONFIG=$(domain_config 16) start_1024
    size=$(curl -s "$MG_URL" | wc -c)
    $HC "$port" attack timeouts 600 30 >"$W/stalled"
    hwm=$(hwm_kb "$MG_PID")
    echo "8. [$build] 600 stalled readers of a ${size} B reply, each naming its own timeout:" \
      "peak RSS $((hwm / 1024)) MB; $(grep -v ready "$W/stalled" | tr '\n' ' ')-> $(verdict "$((hwm < 65536))")"
    stop_daemon
  done
fi
