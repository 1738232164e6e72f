#!/usr/bin/env bash
# --web.config.file: start refusals, TLS with a client certificate and basic
# auth on every path, the refusals curl and openssl s_client meet, a real
# Prometheus scraping over it, and certificates rotated while it runs.
# Certificates are made here with the openssl tool, as an operator would.
source "${E2E_LIB:-$(dirname "$0")/lib.sh}"
e2e_init
PROM_PID=""
trap '[ -z "$PROM_PID" ] || kill -KILL "$PROM_PID" 2>/dev/null || true; e2e_cleanup' EXIT

# --- certificates: a CA, the server, a client it allows and others ---------------
C="$T/certs"
mkdir -p "$C"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
issue() {  # issue NAME CA SAN EXTRA: $C/NAME.crt signed by $C/CA
  key "$C/$1.key"
  openssl req -new -key "$C/$1.key" -subj "/CN=$1" -out "$C/$1.csr" 2>/dev/null
  openssl x509 -req -in "$C/$1.csr" -CA "$C/$2.crt" -CAkey "$C/$2.key" -CAcreateserial -days 2 \
    -extfile <(printf 'subjectAltName=%s\n%s\n' "$3" "${4:-}") -out "$C/$1.crt" 2>/dev/null
}
for ca in ca otherca; do
  key "$C/$ca.key"
  openssl req -x509 -new -key "$C/$ca.key" -subj "/CN=$ca" -days 2 -out "$C/$ca.crt" 2>/dev/null
done
issue server ca "DNS:localhost,IP:127.0.0.1"
issue server2 ca "DNS:localhost,IP:127.0.0.1"
issue prometheus ca "DNS:prometheus.test" "extendedKeyUsage=clientAuth"
issue intruder ca "DNS:intruder.test" "extendedKeyUsage=clientAuth"
issue stranger otherca "DNS:prometheus.test" "extendedKeyUsage=clientAuth"
cp "$C/server.crt" "$C/live.crt"
cp "$C/server.key" "$C/live.key"
password=correct-horse
hash=$(python3 -W ignore -c 'import crypt, sys; print(crypt.crypt(sys.argv[1], crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1024)))' "$password")

web="$T/web.yml"
cat >"$web" <<EOF
tls_server_config:
  cert_file: $C/live.crt
  key_file: $C/live.key
  client_auth_type: RequireAndVerifyClientCert
  client_ca_file: $C/ca.crt
  client_allowed_sans: [prometheus.test]
  min_version: TLS12
http_server_config:
  headers:
    X-Frame-Options: deny
    Strict-Transport-Security: max-age=31536000
basic_auth_users:
  prom: '$hash'
EOF

# --- a file that cannot be used: exit 1, one line naming the file and the fault --
run_daemon() {
  STATUS=0
  timeout 20 "$MAILGAUGE_BIN" "$@" >"$T/out" 2>"$T/err" </dev/null || STATUS=$?
}
write_config
refused() {  # refused "what" "text the line holds" yaml
  printf '%s\n' "$3" >"$T/bad.yml"
  run_daemon -c "$T/config.yaml" --web.config.file="$T/bad.yml"
  expect_eq "exit status: $1" 1 "$STATUS"
  expect_eq "one error line: $1" 1 "$(grep -c ': error: ' "$T/err")"
  tail -n1 "$T/err" >"$T/last"
  expect_contains "names the file: $1" "$T/last" "mailgauge: error: web config file $T/bad.yml: "
  expect_contains "says the fault: $1" "$T/last" "$2"
  check "nothing listens: $1" test ! -s "$T/out"
}
refused "unknown key" "field cert_path not found in type tls_server_config" \
  "tls_server_config: {cert_path: x}"
refused "malformed value" 'client_auth_type: "Sometimes" is not a policy' \
  "$(sed 's/RequireAndVerifyClientCert/Sometimes/' "$web")"
refused "http2" "http_server_config.http2: true is not supported" \
  "$(sed 's/^http_server_config:$/&\n  http2: true/' "$web")"
refused "plain file" "tls_server_config: missing" "basic_auth_users: {prom: '$hash'}"
refused "missing certificate" "tls_server_config.cert_file: open $C/absent.crt" \
  "$(sed "s|$C/live.crt|$C/absent.crt|" "$web")"
refused "key of another certificate" "key_file: does not match the certificate" \
  "$(sed "s|$C/live.key|$C/prometheus.key|" "$web")"
refused "rate_limit" "use the flags --use_ratelimit" "$(cat "$web"; printf 'rate_limit: {}\n')"
run_daemon -c "$T/config.yaml" --web.config.file="$T/absent.yml"
expect_eq "exit status: absent file" 1 "$STATUS"
expect_contains "absent file named" "$T/err" "open $T/absent.yml: no such file or directory"

# --- serving: every path behind the certificate and the password ----------------
cert_args=(--cacert "$C/ca.crt" --cert "$C/prometheus.crt" --key "$C/prometheus.key")
E2E_CURL_OPTS="${cert_args[*]}"
export E2E_CURL_OPTS
start_daemon --web.config.file="$web"
BASE="https://127.0.0.1:$PORT"
expect_contains "announces https" "$T/stdout" "Listening and serving mailgauge on [https://127.0.0.1:$PORT]"
code() { curl -s -o "$T/body" -D "$T/head" -w '%{http_code}' "$@" || true; }
for path in /metrics / /favicon.ico /healthz; do
  expect_eq "$path with certificate and password" 200 "$(code "${cert_args[@]}" -u "prom:$password" "$BASE$path")"
  expect_contains "$path carries the configured header" "$T/head" "X-Frame-Options: deny"
  for who in "prom:wrong" "nobody:$password" ""; do
    args=("${cert_args[@]}")
    [ -z "$who" ] || args+=(-u "$who")
    expect_eq "$path as [$who]" 401 "$(code "${args[@]}" "$BASE$path")"
    expect_contains "$path as [$who]: challenge" "$T/head" 'Www-Authenticate: Basic realm="mailgauge"'
    expect_contains "$path as [$who]: headers too" "$T/head" "Strict-Transport-Security: max-age=31536000"
    check "$path as [$who]: no content" test ! -s "$T/body"
  done
done
expect_eq "HEAD with password" 200 "$(code "${cert_args[@]}" -u "prom:$password" -I "$BASE/metrics")"

# Refused before any HTTP: no client certificate, one of another CA, one
# whose SAN is not allowed, plain HTTP, a TLS version below the minimum.
handshake_refused() {  # handshake_refused "what" curl-args...
  local what=$1; shift
  CHECKS=$((CHECKS + 1))
  if curl -s -o "$T/body" -u "prom:$password" "$@" "$BASE/metrics"; then fail "$what: served"; fi
  expect_not_contains "$what: no metrics" "$T/body" "postfix_up"
}
handshake_refused "no client certificate" --cacert "$C/ca.crt"
handshake_refused "certificate of another CA" --cacert "$C/ca.crt" --cert "$C/stranger.crt" --key "$C/stranger.key"
handshake_refused "SAN not allowed" --cacert "$C/ca.crt" --cert "$C/intruder.crt" --key "$C/intruder.key"
handshake_refused "TLS 1.1" "${cert_args[@]}" --tls-max 1.1
expect_eq "plain HTTP" 400 "$(code -u "prom:$password" "http://127.0.0.1:$PORT/metrics")"
expect_contains "plain HTTP told why" "$T/body" "Client sent an HTTP request to an HTTPS server."
s_client() { timeout 10 openssl s_client -connect "127.0.0.1:$PORT" -CAfile "$C/ca.crt" "$@" </dev/null >"$T/s_client" 2>&1 || true; }
for who in "" intruder stranger; do
  args=(-tls1_2)
  [ -z "$who" ] || args+=(-cert "$C/$who.crt" -key "$C/$who.key")
  s_client "${args[@]}"
  expect_contains "s_client as [$who]: handshake refused" "$T/s_client" "SSL alert number"
done

# --- a real Prometheus scrapes over TLS with its certificate and password -------
cat >"$T/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: mailgauge
    scheme: https
    tls_config:
      ca_file: $C/ca.crt
      cert_file: $C/prometheus.crt
      key_file: $C/prometheus.key
      server_name: localhost
    basic_auth:
      username: prom
      password: $password
    static_configs:
      - targets: ["127.0.0.1:$PORT"]
EOF
up_value() {
  curl -s --get --data-urlencode 'query=up{job="mailgauge"}' "$PROM/api/v1/query" | python3 -c '
import json, sys
r = json.load(sys.stdin)["data"]["result"]
print(r[0]["value"][1] if r else "")'
}
check "Prometheus starts" start_prometheus
check "Prometheus scrapes over TLS with certificate and password" wait_until 60 eval '[ "$(up_value)" = 1 ]'
kill -TERM "$PROM_PID" && wait "$PROM_PID" 2>/dev/null || true
PROM_PID=""

# --- rotation: renamed over, broken in place, mended ------------------------------
serial() {
  timeout 10 openssl s_client -connect "127.0.0.1:$PORT" -CAfile "$C/ca.crt" \
    -cert "$C/prometheus.crt" -key "$C/prometheus.key" </dev/null 2>/dev/null |
    openssl x509 -noout -serial 2>/dev/null || true
}
served_is() { [ "$(serial)" = "$(openssl x509 -noout -serial -in "$C/$1.crt")" ]; }
check "serves the first certificate" served_is server
# As certbot does: the key, then the certificate, each renamed over.
cp "$C/server2.key" "$C/new.key" && mv "$C/new.key" "$C/live.key"
cp "$C/server2.crt" "$C/new.crt" && mv "$C/new.crt" "$C/live.crt"
start=${EPOCHREALTIME/./}
check "rotated certificate served" wait_until 5 served_is server2
echo "rotated certificate served after $(((${EPOCHREALTIME/./} - start) / 1000)) ms"
log="$T/log/exporter.log"
echo "not a certificate" >"$C/live.crt"  # written in place
# The files are looked at when a connection or request comes.
told() { code "${cert_args[@]}" -u "prom:$password" "$BASE/healthz" >/dev/null; grep -q "$1" "$log"; }
check "a broken change is told" wait_until 5 told "keeping the last good configuration"
check "the last good certificate still served" served_is server2
expect_eq "told once" 1 "$(grep -c "keeping the last good configuration" "$log")"
expect_eq "scrape while broken" 200 "$(code "${cert_args[@]}" -u "prom:$password" "$BASE/metrics")"
cat "$C/server.crt" >"$C/live.crt"
cp "$C/server.key" "$C/live.key"
check "mended change served" wait_until 5 served_is server
expect_contains "mending told" "$log" "web config: loaded the changed configuration from $web"

# --- nothing secret in the log or on standard error ----------------------------
for f in "$log" "$T/stderr" "$T/stdout"; do
  expect_not_contains "no password in $f" "$f" "$password"
  expect_not_contains "no hash in $f" "$f" "${hash:7}"
  expect_not_contains "no key in $f" "$f" "PRIVATE KEY"
done
stop_daemon TERM
expect_eq "exit status" 0 "$STATUS"
e2e_finish
