#!/usr/bin/env bash
# The landing page in a real browser: headless Chromium driven over the
# DevTools protocol (its --remote-debugging-pipe: NUL-terminated JSON messages
# on file descriptors 3 and 4), so the checks run inside the loaded page.
source "${E2E_LIB:-$(dirname "$0")/lib.sh}"
e2e_init
command -v chromium >/dev/null || { echo "FAIL: chromium is not installed (scripts/install-deps)" >&2; exit 1; }

write_config
start_daemon

mkfifo "$T/cdp.in" "$T/cdp.out"
timeout 120 chromium --headless --no-sandbox --disable-gpu --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync \
  --user-data-dir="$T/chromium" --remote-debugging-pipe \
  3<"$T/cdp.in" 4>"$T/cdp.out" 2>"$T/chromium.log" &
BROWSER=$!
exec 5>"$T/cdp.in" 6<"$T/cdp.out"

SESSION=""
NEXT_ID=0
# Sends a command (on the page session once attached) and waits for its
# reply, which ends up in $REPLY_MSG. Every message received is kept in
# $T/cdp.log, events included.
cdp() {  # cdp METHOD [PARAMS-JSON]
  NEXT_ID=$((NEXT_ID + 1))
  local session="" params=${2:-"{}"}
  [ -n "$SESSION" ] && session="\"sessionId\":\"$SESSION\","
  printf '{%s"id":%d,"method":"%s","params":%s}\0' "$session" "$NEXT_ID" "$1" "$params" >&5
  wait_for "\"id\":$NEXT_ID,"
}

wait_for() {  # wait_for TEXT: reads messages until one contains TEXT
  local msg
  while IFS= read -r -d '' -t 30 msg <&6; do
    printf '%s\n' "$msg" >>"$T/cdp.log"
    case $msg in *"$1"*) REPLY_MSG=$msg; return 0 ;; esac
  done
  echo "no DevTools message with [$1]; browser log:" >&2
  cat "$T/chromium.log" >&2
  return 1
}

field() {  # field NAME: the string value of "NAME" in $REPLY_MSG
  sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p" <<<"$REPLY_MSG"
}

cdp Target.createTarget '{"url":"about:blank"}'
target=$(field targetId)
cdp Target.attachToTarget "{\"targetId\":\"$target\",\"flatten\":true}"
SESSION=$(field sessionId)
for domain in Runtime Log Page Network; do cdp "$domain.enable"; done
cdp Page.navigate "{\"url\":\"$BASE/\"}"
wait_for '"method":"Page.loadEventFired"'

# What the page shows and what its links and icon lead to, as one line of
# "key=value" parts; the script has no double quotes so that it sits in JSON.
read -r -d '' probe <<'JS' || true
(async () => {
  const out = [];
  const style = (selector) => getComputedStyle(document.querySelector(selector));
  out.push('title=' + document.title);
  out.push('h1=' + document.querySelector('h1').textContent);
  for (const a of document.querySelectorAll('ul > li > a')) {
    const reply = await fetch(a.href);
    out.push('link=' + a.textContent + ' ' + a.getAttribute('href') + ' ' + reply.status);
  }
  out.push('version=' + document.querySelector('p.version').textContent);
  const icon = document.querySelector('link[rel=icon]');
  const size = await new Promise((done) => {
    const img = new Image();
    img.onload = () => done(img.naturalWidth + 'x' + img.naturalHeight);
    img.onerror = () => done('failed');
    img.src = icon.href;
  });
  out.push('icon=' + icon.getAttribute('href') + ' ' + icon.type + ' ' + size);
  out.push('body=' + style('body').animationName + ' ' + style('body').animationDuration);
  out.push('h1style=' + style('h1').fontSize + ' ' + style('h1').fontWeight + ' ' +
           style('h1').animationDuration);
  out.push('card=' + style('li').maxWidth + ' ' + style('li').animationDuration + ' ' +
           style('li').listStyleType);
  out.push('button=' + style('a').animationDuration);
  out.push('versionstyle=' + style('p.version').color);
  return out.join('|');
})()
JS
expression=$(tr '\n' ' ' <<<"$probe")
cdp Runtime.evaluate "{\"expression\":\"$expression\",\"awaitPromise\":true,\"returnByValue\":true}"
result=$(field value)
parts() { tr '|' '\n' <<<"$result" | sed -n "s/^$1=//p"; }

expect_eq "title" "mailgauge" "$(parts title)"
expect_eq "heading" "mailgauge" "$(parts h1)"
expect_eq "links in order, each leading to a working page" \
  "Metrics /metrics 200;Health Check /healthz 200" "$(parts link | paste -sd ';')"
expect_eq "version line" "Version: 1.0.0" "$(parts version)"
expect_eq "icon loads as a 32x32 image" "/favicon.ico image/x-icon 32x32" "$(parts icon)"
expect_eq "gradient swapping every 8 s" "gradient-swap 8s" "$(parts body)"
expect_eq "heading 4.5em, bold, bobbing every 3 s" "81px 700 3s" "$(parts h1style)"
expect_eq "cards at most 600px, floating every 5 s, no bullets" "600px 5s none" "$(parts card)"
expect_eq "links pulsing every 3 s" "3s" "$(parts button)"
expect_eq "version line off-white" "rgb(240, 240, 240)" "$(parts versionstyle)"

# The narrow-screen rule.
cdp Emulation.setDeviceMetricsOverride '{"width":600,"height":800,"deviceScaleFactor":1,"mobile":false}'
cdp Runtime.evaluate "{\"expression\":\"getComputedStyle(document.querySelector('h1')).fontSize + ' ' + (document.querySelector('li').getBoundingClientRect().width / document.querySelector('ul').getBoundingClientRect().width).toFixed(2)\",\"returnByValue\":true}"
expect_eq "at 768px or less: smaller heading, cards 90% wide" "54px 0.90" "$(field value)"

cdp Browser.close || true
exec 5>&- 6<&-
wait "$BROWSER" || true

# Anything the page logged as an error, threw, or failed to load; and every
# reply, the browser's own fetch of the icon included, below 400.
errors=$(grep -E '"type":"error"|"level":"error"|Runtime.exceptionThrown|Network.loadingFailed' \
  "$T/cdp.log" || true)
expect_eq "no console errors, exceptions or failed loads" "" "$errors"
statuses=$(grep -o '"url":"[^"]*","status":[0-9]*' "$T/cdp.log")
expect_eq "every reply below 400" "" "$(grep -vE '"status":[123][0-9][0-9]$' <<<"$statuses" || true)"

stop_daemon TERM
expect_eq "daemon exit status" 0 "$STATUS"
e2e_finish
