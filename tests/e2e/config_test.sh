#!/usr/bin/env bash
# The command line and the configuration file as an operator meets them.
source "${E2E_LIB:-$(dirname "$0")/lib.sh}"
e2e_init
LOG="$T/log/exporter.log"

# The log file's line of that level holding that text.
expect_logged() {  # expect_logged "what" file LEVEL text
  CHECKS=$((CHECKS + 1))
  if ! grep -F -- "[$3]" "$2" | grep -qF -- "$4"; then
    fail "$1: [$3] line with [$4] not in $2"
    sed 's/^/    | /' "$2" >&2 || true
  fi
}

# Runs the daemon to its exit; status in $STATUS, output in $T/out and $T/err.
run_daemon() {
  STATUS=0
  "$MAILGAUGE_BIN" "$@" >"$T/out" 2>"$T/err" </dev/null || STATUS=$?
}

# --- -h: the visible flags in order on standard error, status 0 ----------------
run_daemon -h
expect_eq "exit status of -h" 0 "$STATUS"
expect_eq "nothing on standard output for -h" "" "$(cat "$T/out")"
last=0
for flag in "  -h, --help  " "  -s, --scrape_uri=SCRAPE_URI" "      --[no-]insecure  " \
  '  -c, --config="/etc/ovex-exporter/mailgauge.yaml"' "      --rate_limit_interval=1s" \
  "      --rate_limit_size=100  " "      --[no-]use_ratelimit  "; do
  line=$(grep -n -F -- "$flag" "$T/err" | head -n1 | cut -d: -f1)
  CHECKS=$((CHECKS + 1))
  if [ -z "$line" ] || [ "$line" -le "$last" ]; then
    fail "flag [$flag] missing or out of order"
    sed 's/^/    | /' "$T/err" >&2
  else
    last=$line
  fi
done
for text in "Show context-sensitive help (also try --help-long and --help-man)." "Scrape URI" \
  "Ignore server certificate if using https, Default: false." "Configuration file" \
  "rate limit interval" "rate limit size" "use rate limit"; do
  expect_contains "help text" "$T/err" "$text"
done
expect_not_contains "hidden flags stay hidden" "$T/err" "--completion-script-bash"
cp "$T/err" "$T/short-help"
run_daemon --help
check "--help prints what -h prints" cmp -s "$T/err" "$T/short-help"
run_daemon --help-long
expect_contains "long help lists the hidden flags" "$T/err" "--completion-script-zsh"

# --- a bad command line: one error line, status 1 ------------------------------
bad_command_line() {  # bad_command_line "reason" args...
  local reason=$1; shift
  run_daemon "$@"
  expect_eq "exit status for [$*]" 1 "$STATUS"
  expect_eq "error line for [$*]" "mailgauge: error: $reason, try --help" "$(tail -n1 "$T/err")"
  expect_eq "one error line for [$*]" 1 "$(grep -c ': error: ' "$T/err")"
}
bad_command_line "unknown long flag '--version'" --version
bad_command_line "unknown short flag '-x'" -x
bad_command_line "unexpected argument 'serve'" serve
bad_command_line "unexpected argument 'serve'" -c "$T/config.yaml" serve
bad_command_line "expected argument for flag '-c'" -c
bad_command_line "expected argument for flag '--scrape_uri'" --scrape_uri
bad_command_line 'missing unit in duration "5"' --rate_limit_interval 5
bad_command_line 'invalid number "abc"' --rate_limit_size=abc
# The error names the program as it was invoked.
ln -s "$(readlink -f "$MAILGAUGE_BIN")" "$T/gauge"
STATUS=0
"$T/gauge" --bogus 2>"$T/err" || STATUS=$?
expect_eq "invocation name in the error" "gauge: error: unknown long flag '--bogus', try --help" \
  "$(tail -n1 "$T/err")"

# --- the file sets port and metrics path of the running daemon -----------------
write_config "metricsPath: /queues"
start_daemon
expect_eq "configured metrics path" 200 "$(curl -s -o /dev/null -w '%{http_code}' "$BASE/queues")"
expect_eq "default metrics path unused" 404 "$(curl -s -o /dev/null -w '%{http_code}' "$BASE/metrics")"
expect_contains "loaded line" "$T/stderr" "Loaded config file from: $T/config.yaml"
expect_contains "loaded line" "$T/stderr" "CommonConfig file loaded"
expect_not_contains "no override without -s" "$LOG" "Using command-line parameters"
stop_daemon TERM
expect_eq "exit status" 0 "$STATUS"

# --- the scrape URI: a bad one is dropped, a good one overrides ------------------
write_config "scrape_uri: http://file.example/metrics"
start_daemon -s ftp://example.org --insecure
expect_contains "invalid scrape uri" "$T/stderr" \
  'level=warning msg="Invalid scrape uri: unsupported scheme: ftp"'
expect_contains "default scrape uri" "$T/stderr" 'level=warning msg="Use default scrape uri: "'
expect_contains "insecure warning" "$T/stderr" \
  'level=warning msg="Insecure mode enabled, this is not recommended for production use."'
expect_not_contains "dropped URI overrides nothing" "$LOG" "Using command-line parameters"
stop_daemon TERM

write_config "scrape_uri: http://file.example/metrics"
start_daemon --scrape_uri=HTTPS://cli.example:9154/metrics --no-insecure
expect_logged "override line" "$LOG" INFO \
  "Using command-line parameters to override configuration parameters"
expect_not_contains "no scrape warning" "$T/stderr" "scrape uri"
expect_not_contains "no insecure warning" "$T/stderr" "Insecure mode"
stop_daemon TERM

# --- no file: the defaults, in a network and mount namespace of their own -------
# 127.0.0.1:8080 and /var/log are the defaults; private copies keep the host's
# untouched and let this test run beside others.
defaults_run() {  # defaults_run NAME PATH ARGS...: runs, scrapes PATH on 8080, stops
  local name=$1 path=$2; shift 2
  mkdir -p "$T/$name"
  unshare --net --mount -- bash -c '
    set -u
    out=$1 path=$2; shift 2
    mount --make-rprivate / && mount -t tmpfs tmpfs /var/log && ip link set lo up || exit 9
    "$@" >"$out/stdout" 2>"$out/stderr" </dev/null &
    pid=$!
    code=000
    for _ in $(seq 1 100); do
      code=$(curl -s -o /dev/null -w "%{http_code}" "http://127.0.0.1:8080$path") && break
      sleep 0.1
    done
    echo "$code" >"$out/code"
    kill -TERM "$pid"
    wait "$pid"
    echo $? >"$out/status"
    cp /var/log/exporter.log "$out/exporter.log" 2>/dev/null || true
  ' _ "$T/$name" "$path" "$MAILGAUGE_BIN" "$@"
}

defaults_run missing /metrics -c "$T/no-such.yaml"
D="$T/missing"
expect_eq "default listen address and metrics path" 200 "$(cat "$D/code")"
expect_eq "exit status" 0 "$(cat "$D/status")"
expect_contains "read failure on standard error" "$D/stderr" \
  "level=error msg=\"Failed to read config file: open $T/no-such.yaml: no such file or directory\""
expect_contains "fallback on standard error" "$D/stderr" 'level=info msg="Use default config"'
expect_contains "listening on the default address" "$D/stdout" \
  "Listening and serving mailgauge on [http://127.0.0.1:8080]"
expect_logged "not found in the log file" "$D/exporter.log" ERROR "$T/no-such.yaml file not found"
expect_logged "fallback in the log file" "$D/exporter.log" DEBUG "Use default config"

: >"$T/empty.yaml"
defaults_run empty /metrics -c "$T/empty.yaml"
D="$T/empty"
expect_eq "an empty file keeps the defaults" 200 "$(cat "$D/code")"
expect_contains "empty file loads" "$D/stderr" "Loaded config file from: $T/empty.yaml"
expect_logged "empty file is EOF for the scrape settings" "$D/exporter.log" ERROR \
  "Failed to unpack config: EOF"
expect_logged "and falls back" "$D/exporter.log" INFO "Use default config"

# A mismatched value keeps its default and is reported; the rest applies.
printf 'port: "9100"\nmetricsPath: /m2\ninsecure: maybe\n' >"$T/mismatch.yaml"
defaults_run mismatch /m2 -c "$T/mismatch.yaml"
D="$T/mismatch"
expect_eq "default port, configured metrics path" 200 "$(cat "$D/code")"
expect_contains "parse failure" "$D/stderr" \
  'level=error msg="Failed to parse config file: yaml: unmarshal errors: line 1: cannot unmarshal !!str `9100` into int64"'
expect_contains "parse fallback" "$D/stderr" 'level=info msg="Use default config"'
expect_logged "unpack failure" "$D/exporter.log" ERROR \
  'Failed to unpack config: yaml: unmarshal errors: line 3: cannot unmarshal !!str `maybe` into bool'

# --- log: with no value empties the log settings; no size ends start-up ----------
printf 'log:\n' >"$T/nolog.yaml"
run_daemon -c "$T/nolog.yaml"
expect_eq "exit status with an empty log record" 1 "$STATUS"
expect_contains "set-up error" "$T/err" "SetUp error"

# --- the manual page renders, the completion scripts complete -------------------
"$MAILGAUGE_BIN" --help-man >"$T/man.roff" 2>/dev/null
MANWIDTH=100 man -l "$T/man.roff" >"$T/man.txt" 2>"$T/man.err" </dev/null
expect_contains "man page name line" "$T/man.txt" "mailgauge - A Prometheus exporter of the Postfix mail queues."
expect_contains "man page flag" "$T/man.txt" '-c, --config="/etc/ovex-exporter/mailgauge.yaml"'
expect_contains "man page hidden flag" "$T/man.txt" "--completion-script-bash"
groff -man -Tutf8 -ww -z "$T/man.roff" 2>"$T/groff.err"
expect_eq "no roff warnings" "" "$(cat "$T/groff.err")"

"$MAILGAUGE_BIN" --completion-script-bash >"$T/complete.bash" 2>/dev/null
complete_words() {  # complete_words CWORD WORDS...: what bash would offer
  local cword=$1; shift
  bash -c 'source "$1"; shift; COMP_CWORD=$1; shift; COMP_WORDS=("$@")
    _mailgauge_complete; printf "%s\n" "${COMPREPLY[@]}"' _ "$T/complete.bash" "$cword" "$@"
}
expect_eq "long flag completion" "--config" "$(complete_words 1 mailgauge --con)"
expect_eq "switch and negation" "$(printf -- '--no-insecure')" "$(complete_words 1 mailgauge --no-i)"
expect_eq "file after -c" "$T/config.yaml" "$(complete_words 2 mailgauge -c "$T/config.y")"
expect_eq "file after --config=" "$T/config.yaml" "$(complete_words 3 mailgauge --config = "$T/config.y")"
expect_eq "no words for a value" "" "$(complete_words 2 mailgauge --rate_limit_size 1)"
check "registered for the program" bash -c 'source "$1" && complete -p mailgauge >/dev/null' _ "$T/complete.bash"
"$MAILGAUGE_BIN" --completion-script-zsh >"$T/complete.zsh" 2>/dev/null
check "zsh script parses" zsh -n "$T/complete.zsh"

e2e_finish
