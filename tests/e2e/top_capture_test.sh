#!/usr/bin/env bash
# maillog: top: on the log of a real Postfix (tests/fixtures/postfix_sasl.log:
# three SASL accounts, password guessing, refused clients, TLS deliveries):
# every top family the daemon publishes says, series for series, what
# postfix_top_oracle.sh counted with awk (postfix_sasl_top.txt). With
# pseudonymise, each label is the HMAC-SHA-256 that openssl computes of the
# oracle's.
source "${E2E_LIB:-$(dirname "$0")/lib.sh}"
e2e_init
fixtures="$(cd "$(dirname "${BASH_SOURCE[0]}")/../fixtures" && pwd)"
chmod 755 "$T"
mkdir -p "$T/spool"/{maildrop,hold,incoming,active,defer}
log="$T/mail.log"
total=$(wc -l <"$fixtures/postfix_sasl.log")

scrape() { curl -s -o "$T/body" "$BASE/metrics"; }
lines_read() { awk '$1 ~ /^postfix_log_lines_total[{]/ { s += $2 } END { print s + 0 }' "$T/body"; }
all_read() { scrape && [ "$(lines_read)" -eq "$total" ]; }

# The reply's top families against the expected file: every family of the
# reply must be expected, and each expected family published with exactly
# the expected series. An "other" of 0 that the oracle leaves out is the
# empty bucket the daemon always shows. With a key file, the expected user
# and client labels are first turned into openssl's HMAC of them.
matches_oracle() {  # matches_oracle [KEYFILE]
  python3 - "$fixtures/postfix_sasl_top.txt" "$T/body" "${1:-}" <<'PY'
import re, subprocess, sys
sample = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
def labels(text):
    return frozenset(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', text or ""))
def ours(name):
    return name.startswith("postfix_top_") or name == "postfix_smtp_tls_connections_total"
key = open(sys.argv[3], "rb").read().removesuffix(b"\n").hex() if sys.argv[3] else None
def hidden(k, v):
    if key is None or k not in ("sasl_username", "client") or v == "other":
        return v
    out = subprocess.run(["openssl", "dgst", "-sha256", "-mac", "HMAC", "-macopt", "hexkey:" + key],
                         input=v.encode(), capture_output=True, check=True).stdout.decode()
    return out.split()[-1][:12]
want = {}
for line in open(sys.argv[1]):
    m = sample.match(line.strip())
    if not m or line.startswith("#") or not ours(m[1]):
        continue
    want.setdefault(m[1], {})[frozenset((k, hidden(k, v)) for k, v in labels(m[2]))] = float(m[3])
got = {}
for line in open(sys.argv[2]):
    m = sample.match(line.strip())
    if m and not line.startswith("#") and ours(m[1]):
        got.setdefault(m[1], {})[labels(m[2])] = float(m[3])
bad = 0
for name in sorted(set(want) | set(got)):
    w, g = want.get(name), got.get(name)
    if w is None or g is None:
        print(f"  {name}: " + ("published, but not in the oracle's file" if w is None else
                               "in the oracle's file, but not published"), file=sys.stderr)
        bad += 1
        continue
    for series in sorted(set(w) | set(g), key=sorted):
        # An empty "other", and the TLS levels published at 0 from the start.
        empty = g.get(series) == 0 and (any(v == "other" for _, v in series) or
                                        name == "postfix_smtp_tls_connections_total")
        if w.get(series) != g.get(series) and not (series not in w and empty):
            print(f"  {name}{dict(series)}: the oracle says {w.get(series)}, the daemon {g.get(series)}",
                  file=sys.stderr)
            bad += 1
sys.exit(1 if bad else 0)
PY
}

# The capture, fed to a daemon started before it exists, so read from its
# first line; the window holds it whatever its timestamps.
feed_capture() {  # feed_capture what
  cp "$fixtures/postfix_sasl.log" "$log.new"
  mv "$log.new" "$log"
  check "$1: the whole capture read" wait_until 60 all_read
}

write_config "maillog:" "  path: $log" "  top:" "    window: 24h" "    size: 20"
start_daemon_in_spool "$T/spool"
feed_capture "plain"
check "plain: every top family as the oracle counts it" matches_oracle
stop_daemon TERM
expect_eq "plain: stopped cleanly" 0 "$STATUS"
rm "$log"

# A key of raw bytes, NUL and newline among them, and a newline after it
# that is not the key's.
printf 'fixture\0key\n\377 of raw bytes\n' >"$T/key"
write_config "maillog:" "  path: $log" "  top:" "    window: 24h" "    size: 20" \
  "    pseudonymise: $T/key"
start_daemon_in_spool "$T/spool"
feed_capture "pseudonymised"
check "pseudonymised: every label the HMAC of the oracle's" matches_oracle "$T/key"
expect_not_contains "pseudonymised: no user name in the reply" "$T/body" "alice@"
expect_not_contains "pseudonymised: no client address in the reply" "$T/body" "client=\"127."
stop_daemon TERM
expect_eq "pseudonymised: stopped cleanly" 0 "$STATUS"
e2e_finish
