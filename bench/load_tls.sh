# The TLS mode of load.sh (`bash bench/load.sh tls`), sourced by it: the
# daemon's CPU per scrape over TLS with basic auth against plain HTTP, both
# with keep-alive and with a new connection per scrape; 8 clients sending
# wrong passwords as fast as they can while the right one scrapes; 400 stalled
# handshakes while a fresh client scrapes. Each figure is from this run.
spool="$W/spool-tls"
mkdir -p "$spool"
"$TOOL" make "$spool" 50
mkdir -p "$W/tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$W/tls/key.pem" -out "$W/tls/cert.pem" 2>/dev/null
hash=$(python3 -W ignore -c 'import crypt; print(crypt.crypt("secret", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1024)))')
cat >"$W/web.yml" <<YAML
tls_server_config:
  cert_file: $W/tls/cert.pem
  key_file: $W/tls/key.pem
basic_auth_users:
  bench: '$hash'
YAML
RIGHT="Authorization: Basic $(printf bench:secret | base64)"
WRONG="Authorization: Basic $(printf bench:wrong | base64)"

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
tick_ms=$((1000 / $(getconf CLK_TCK)))

# start_daemon [web] -> MG_PID, MG_URL (https with the web config)
start_daemon() {
  if [ -n "${1:-}" ]; then
    launch_web "$spool"
  else
    start_mailgauge "$spool"
  fi
}
launch_web() {
  local port
  port=$("$(dirname "$0")/../scripts/free-port")
  printf 'port: %s\nlog:\n  log_path: %s/exporter.log\n' "$port" "$W" >"$W/config.yaml"
  unshare --mount -- bash -c 'mount --make-rprivate / && mount --bind "$0" /var/spool/postfix && exec "$1" -c "$2" --web.config.file="$3"' \
    "$1" "$BIN" "$W/config.yaml" "$W/web.yml" >/dev/null 2>"$W/mailgauge.err" &
  MG_PID=$!
  PIDS+=("$MG_PID")
  MG_URL="https://127.0.0.1:$port/metrics"
  for _ in $(seq 1 200); do curl -sk -o /dev/null -H "$RIGHT" "$MG_URL" && return 0; sleep 0.05; done
  echo "no answer from $MG_URL" >&2
  return 1
}
# cpu_per_scrape url [wrk args] -> "rps ms-of-daemon-CPU-per-scrape"
cpu_per_scrape() {
  local url=$1 before after out; shift
  before=$(cpu_ticks "$MG_PID")
  out=$(wrk -t2 -c"$CONNECTIONS" -d"$DURATION" "$@" "$url")
  after=$(cpu_ticks "$MG_PID")
  awk -v out="$out" -v ticks=$((after - before)) -v ms="$tick_ms" 'BEGIN {
    n = split(out, l, "\n"); for (i = 1; i <= n; i++) if (l[i] ~ /requests in/) { split(l[i], f, " "); req = f[1] }
    printf "%.0f %.4f\n", req / '"${DURATION%s}"', ticks * ms / req }'
}
stop() { kill "$MG_PID"; wait "$MG_PID" 2>/dev/null || true; }

printf '%-34s %10s %14s\n' scrape req/s cpu_ms/scrape
declare -A cpu
for mode in plain tls; do
  if [ "$mode" = tls ]; then start_daemon web; else start_daemon; fi
  read -r r c <<<"$(cpu_per_scrape "$MG_URL" -H "$RIGHT")"
  cpu[$mode.keep]=$c
  printf '%-34s %10s %14s\n' "$mode, keep-alive" "$r" "$c"
  read -r r c <<<"$(cpu_per_scrape "$MG_URL" -H "$RIGHT" -H "Connection: close")"
  cpu[$mode.new]=$c
  printf '%-34s %10s %14s\n' "$mode, a connection per scrape" "$r" "$c"
  stop
done
echo
r=$(ratio "${cpu[tls.keep]}" "${cpu[plain.keep]}")
echo "TLS keep-alive: daemon CPU per scrape ${r}x plain keep-alive (goal <= 1.2): $(meets "$r" '<=' 1.2)"
r=$(ratio "${cpu[tls.new]}" "${cpu[plain.keep]}")
echo "TLS, a connection per scrape: ${r}x plain keep-alive (goal <= 2): $(meets "$r" '<=' 2)"
r=$(ratio "${cpu[tls.new]}" "${cpu[plain.new]}")
echo "TLS, a connection per scrape: ${r}x plain with a connection per scrape (no goal)"

# --- 8 clients sending wrong passwords for 10 s; the right one every 250 ms ----
start_daemon web
before=$(cpu_ticks "$MG_PID")
wrk -t2 -c8 -d10s -H "$WRONG" "$MG_URL" >"$W/flood.out" &
flood=$!
sleep 0.5
for _ in $(seq 1 36); do
  curl -sk -o /dev/null -w '%{http_code} %{time_total}\n' -H "$RIGHT" "$MG_URL"
  sleep 0.25
done >"$W/right.txt"
wait "$flood"
after=$(cpu_ticks "$MG_PID")
worst=$(awk '{ print $2 }' "$W/right.txt" | sort -g | tail -n1)
ok=$(awk '$1 == 200' "$W/right.txt" | wc -l)
cores=$(awk -v t=$((after - before)) -v ms="$tick_ms" 'BEGIN { printf "%.2f", t * ms / 10000 }')
wrong=$(awk '/requests in/ { print $1 }' "$W/flood.out")
echo
echo "wrong-password flood: $wrong wrong checks in 10 s; right scrapes $ok/36 answered 200, slowest ${worst} s (goal <= 2): $(meets "$worst" '<=' 2)"
echo "wrong-password flood: daemon used $cores cores (goal <= 1): $(meets "$cores" '<=' 1)"
stop

# --- 400 stalled handshakes, then fresh scrapes ---------------------------------
start_daemon web
idle=$(rss_kb "$MG_PID")
port=${MG_URL#https://127.0.0.1:}; port=${port%/metrics}
python3 - "$port" 400 >"$W/stall.out" <<'PY' &
import socket, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
held = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"\x16\x03\x01\x02\x00\x01")  # a ClientHello's first bytes, then nothing
    held.append(s)
print("held", len(held), flush=True)
time.sleep(12)
PY
stall=$!
for _ in $(seq 1 100); do grep -q held "$W/stall.out" 2>/dev/null && break; sleep 0.1; done
for _ in $(seq 1 8); do
  curl -sk -o /dev/null -w '%{http_code} %{time_total}\n' -H "$RIGHT" "$MG_URL"
  sleep 0.25
done >"$W/fresh.txt"
peak=$(hwm_kb "$MG_PID")
kill "$stall" 2>/dev/null || true
wait "$stall" 2>/dev/null || true
worst=$(awk '{ print $2 }' "$W/fresh.txt" | sort -g | tail -n1)
ok=$(awk '$1 == 200' "$W/fresh.txt" | wc -l)
echo
echo "400 stalled handshakes: fresh TLS scrapes $ok/8 answered 200, slowest ${worst} s (goal <= 2): $(meets "$worst" '<=' 2)"
echo "400 stalled handshakes: peak RSS $peak kB, idle $idle kB; growth $(((peak - idle) / 1024)) MiB (budget 64 MiB + 48 KiB a connection)"
stop
