#!/usr/bin/env bash
# Least privilege: the daemon as an unprivileged user reads a spool laid out
# as Postfix lays it out (postfix-owned, drwx------; maildrop drwx-wx--T
# postfix:postdrop) with CAP_DAC_READ_SEARCH and nothing else, and without it
# reports each queue and still answers.
source "${E2E_LIB:-$(dirname "$0")/lib.sh}"
e2e_init

queues="maildrop hold incoming active defer"
user=nobody group=nogroup

check "the postfix user and postdrop group exist (Debian postfix package)" \
  bash -c 'getent passwd postfix >/dev/null && getent group postdrop >/dev/null'

spool="$T/spool"
mkdir -p "$spool"
for q in $queues; do install -d -o postfix -g root -m 0700 "$spool/$q"; done
chown postfix:postdrop "$spool/maildrop"
chmod 1730 "$spool/maildrop"
# The layout the installed Postfix made, for the queues it has made so far
# (hold appears only once Postfix has run).
if ! mountpoint -q /var/spool/postfix; then
  for q in $queues; do
    [ -d "/var/spool/postfix/$q" ] || continue
    expect_eq "$q mode and owners as Postfix's own" \
      "$(stat -c '%A %U %G' "/var/spool/postfix/$q")" "$(stat -c '%A %U %G' "$spool/$q")"
  done
fi

# Queue files as Postfix leaves them: private to postfix, some in hashed
# subdirectories (which are not counted), a symlink, a FIFO.
mkfile() { printf "%${2}s" x >"$spool/$1"; chown postfix:postfix "$spool/$1"; chmod 0600 "$spool/$1"; }
mkfile maildrop/6A1B2C3D4 310
mkfile maildrop/7F00AB12C 5
chown nobody:postdrop "$spool/maildrop/7F00AB12C"   # postdrop writes as the sender
mkfile hold/9ABCDEF01 4096
mkfile incoming/1234ABCDE 777
mkfile active/2345BCDEF 1200
mkfile active/3456CDEF0 99
ln -s /etc/hostname "$spool/active/link"
mkfifo "$spool/incoming/fifo"
install -d -o postfix -g postfix -m 0700 "$spool/defer/4" "$spool/defer/A"
mkfile defer/4/4DEAD0001 120
mkfile defer/A/ABEEF0002 80
mkfile defer/stray 17

# find's figures, read as root: entries directly in the queue that are not
# directories, with their own (unfollowed) sizes.
find_count() { find "$spool/$1" -mindepth 1 -maxdepth 1 ! -type d | wc -l; }
find_size() { find "$spool/$1" -mindepth 1 -maxdepth 1 ! -type d -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }'; }

# The user's own files: a readable config and a log directory it may write.
chmod 0711 "$T"
install -d -o "$user" -g "$group" -m 0700 "$T/log"
write_config
chmod 0644 "$T/config.yaml"

# start_as CAPS: the daemon as $user with the spool bind-mounted in a private
# mount namespace; CAPS are setpriv's capability arguments.
start_as() {
  mkdir -p /var/spool/postfix
  unshare --mount -- bash -c 'mount --make-rprivate / && mount --bind "$0" /var/spool/postfix && exec "$@"' \
    "$spool" setpriv --reuid="$user" --regid="$group" --clear-groups "$@" -- \
    "$MAILGAUGE_BIN" -c "$T/config.yaml" >"$T/stdout" 2>"$T/stderr" &
  PID=$!
  wait_for_port
}
value() { awk -v n="$1" '$1 == n { print $2 }' "$T/body"; }

# --- with CAP_DAC_READ_SEARCH only ---------------------------------------------
start_as --inh-caps=-all,+dac_read_search --ambient-caps=+dac_read_search \
  --bounding-set=-all,+dac_read_search
expect_eq "runs as $user" "$(id -u "$user")" "$(awk '$1 == "Uid:" { print $2 }' "/proc/$PID/status")"
expect_eq "effective capabilities: dac_read_search alone" 0000000000000004 \
  "$(awk '$1 == "CapEff:" { print $2 }' "/proc/$PID/status")"
expect_eq "bounding set: dac_read_search alone" 0000000000000004 \
  "$(awk '$1 == "CapBnd:" { print $2 }' "/proc/$PID/status")"
expect_eq "status" 200 "$(curl -s -o "$T/body" -w '%{http_code}' "$BASE/metrics")"
for q in $queues; do
  expect_eq "$q count equals find's" "$(find_count "$q")" "$(value "postfix_${q}_count")"
  expect_eq "$q size equals find's" "$(find_size "$q")" "$(value "postfix_${q}_size_bytes")"
done
# Guard against a fixture that proves nothing: the figures are not all zero.
expect_eq "fixture totals (count, size)" "9 6517" \
  "$(for q in $queues; do echo "$(find_count "$q") $(find_size "$q")"; done | awk '{ c += $1; s += $2 } END { print c, s }')"
expect_not_contains "no collection error" "$T/stderr" "采集失败"
stop_daemon TERM
expect_eq "SIGTERM stops it cleanly" 0 "$STATUS"
expect_contains "graceful stop logged" "$T/log/exporter.log" "Server gracefully stopped"

# --- the same user without the capability ---------------------------------------
check "without it $user cannot list a queue" \
  bash -c '! unshare --mount -- setpriv --reuid="$1" --regid="$2" --clear-groups --inh-caps=-all \
    ls "$3/hold" >/dev/null 2>&1' _ "$user" "$group" "$spool"
start_as --inh-caps=-all --bounding-set=-all
expect_eq "capabilities: none" 0000000000000000 "$(awk '$1 == "CapEff:" { print $2 }' "/proc/$PID/status")"
before=$(wc -l <"$T/stderr")
expect_eq "status without the capability" 200 "$(curl -s -o "$T/body" -w '%{http_code}' "$BASE/metrics")"
expect_eq "only the timestamp family" "postfix_collection_timestamp_seconds" \
  "$(awk '$1 == "#" && $2 == "TYPE" { print $3 }' "$T/body")"
ts=$(value postfix_collection_timestamp_seconds)
check "timestamp near now ($ts)" \
  awk -v t="$ts" -v now="$(date +%s)" 'BEGIN { exit !(t + 0 >= now - 60 && t + 0 <= now + 1) }'
tail -n +$((before + 1)) "$T/stderr" >"$T/scrape.err"
for q in $queues; do
  expect_eq "two lines for $q" 2 "$(grep -cE "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} 队列${q}采集失败: error reading queue directory: open /var/spool/postfix/${q}: permission denied$" "$T/scrape.err")"
done
expect_eq "nothing else on standard error during the scrape" 10 "$(wc -l <"$T/scrape.err")"
stop_daemon TERM
expect_eq "SIGTERM stops it cleanly without the capability" 0 "$STATUS"

e2e_finish
