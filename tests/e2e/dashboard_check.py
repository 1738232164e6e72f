#!/usr/bin/env python3
"""Judges contrib/grafana/mailgauge.json and contrib/prometheus/*.yml.

Without a Prometheus URL: the dashboard's structure and the families every
expression names. With one (a Prometheus that scrapes the daemon on the
real-Postfix fixtures and loads the rules): also every variable query, panel
query and rule expression through its HTTP API, with the dashboard's variables
substituted. A query must never fail; it must return data unless it needs
families this run does not export (READY) or is listed in MAY_BE_EMPTY.

usage: dashboard_check.py CONTRIB [PROM_URL JOB INSTANCE READY WINDOW]
  READY   comma-separated groups of families the daemon exports in this run
          (queues, maillog, domains)
  WINDOW  what $__rate_interval becomes: a range reaching back before the
          mail log was written
"""
import json
import math
import re
import sys
import time
import urllib.parse
import urllib.request

import yaml

QUESTIONS = [
    "Is the exporter healthy?",
    "How much is waiting, and how old?",
    "Is mail flowing?",
    "Where is it stuck, and why?",
    "Who is sending, who is knocking, where is it stuck",
]
DATASOURCE = {"type": "prometheus", "uid": "${datasource}"}

# What the project exports, by the branch of work that brings it.
MAILLOG_COUNTERS = """postfix_log_lines_total postfix_log_unrecognised_lines_total postfix_log_messages_total
    postfix_smtpd_connections_total postfix_smtpd_lost_connections_total postfix_smtpd_rejects_total
    postfix_smtpd_reject_dsn_total
    postfix_smtpd_sasl_failures_total postfix_smtpd_tls_connections_total postfix_messages_received_total
    postfix_queue_activations_total postfix_delivery_attempts_total postfix_delivery_dsn_total
    postfix_smtp_connect_failures_total
    postfix_messages_removed_total postfix_messages_expired_total postfix_bounce_notifications_total
    postfix_cleanup_actions_total postfix_cleanup_rejects_total postfix_postscreen_actions_total
    postfix_maillog_read_errors_total
    postfix_maillog_source_up
    postfix_top_sasl_user_messages postfix_top_sasl_user_recipients postfix_top_client_rejects
    postfix_top_client_auth_failures postfix_top_destination_attempts
    postfix_smtp_tls_connections_total""".split()
MAILLOG_HISTOGRAMS = """postfix_activated_message_size_bytes postfix_activated_message_recipients
    postfix_delivery_delay_seconds postfix_delivery_stage_delay_seconds""".split()
FAMILIES = {"up": "queues", "postfix_collection_timestamp_seconds": "queues",
            "postfix_master_up": "queues", "postfix_info": "queues", "postfix_queue_readable": "queues",
            "postfix_deferred_recipients_by_status": "domains"}
FAMILIES.update({f: "maillog" for f in MAILLOG_COUNTERS})
FAMILIES.update({f + "_bucket": "maillog" for f in MAILLOG_HISTOGRAMS})
PER_QUEUE = [  # checked in this order: a domain family also looks like a queue's
    (re.compile(r"postfix_[a-z0-9_]+_domain_(messages|oldest_message_age_seconds)"), "domains"),
    (re.compile(r"postfix_[a-z0-9_]+_(count|size_bytes|oldest_message_age_seconds|message_age_seconds_bucket)"), "queues"),
]
HISTOGRAM_PARTS = re.compile(r"_(seconds|bytes|recipients)_(sum|count)$")

# Queries that may come back empty on the fixtures, and why. Keyed by panel
# title and refId, or by rule name.
UNRECOGNISED = "the parser recognises every line of the fixture log"
NO_POLICY = "no delivery attempt in the fixture log has an X.7 status"
MAY_BE_EMPTY = {
    ("Unrecognised lines by service", "A"): UNRECOGNISED,
    "instance_service:postfix_log_unrecognised_lines:rate5m": UNRECOGNISED,
    ("Blocklisting signs", "A"): NO_POLICY,
    ("Blocklisting signs", "B"): NO_POLICY,
    "instance:postfix_delivery_policy_failures:rate15m": NO_POLICY,
    "instance:postfix_delivery_policy_failures:rate6h": NO_POLICY,
}

# Panels that split by queue name must find exactly the fixture's queues (the
# families of other parts, such as histograms' _count or per-domain ages,
# look much alike).
FIXTURE_QUEUES = {"maildrop", "hold", "incoming", "active", "deferred"}
EXACT_LABELS = {(title, "A"): ("queue", FIXTURE_QUEUES)
                for title in ("Messages per queue", "Bytes per queue", "Oldest message per queue")}
# Values the fixtures fix: every queue readable, the exporter and its log up,
# the master's pid file naming a live process, a version known.
EXACT_VALUES = {("Exporter up", "A"): 1, ("Unreadable queues", "A"): 0, ("Mail log source up", "A"): 1,
                ("Postfix up", "A"): 1, ("Postfix up", "B"): 1,
                ("Blocklisting signs", "C"): 4}  # four recipients deferred with 4.7.0

# The alerts whose condition the fixtures meet (pending or firing), by the
# labels that single them out, and the group of families they need; no other
# alert may be active.
ACTIVE = [
    ("PostfixMessagesHeldLong", {}, "queues"),  # 12 messages on hold
    ("PostfixDestinationDeferredLong", {"domain": "example.invalid"}, "domains"),  # 28 deferred, hours old
    # a user's sendmail that gave up: not a daemon of the master
    ("PostfixCommandFatal", {"service": "sendmail", "log_severity": "fatal"}, "maillog"),
    ("PostfixBounceRatioHigh", {}, "maillog"),  # 1 of 15 attempts
    ("PostfixDeferralRatioHigh", {}, "maillog"),  # 6 of 15
]

FAILS = []
# The variables as the static checks fill them in.
PLAIN = {"job": "mailgauge", "instance": ".+", "queue": "deferred",
         "__rate_interval": "5m", "__interval": "15s", "__range": "5m"}


def fail(msg):
    if msg not in FAILS:
        FAILS.append(msg)
        print("FAIL: " + msg)


VARIABLE = re.compile(r"\$\{?([A-Za-z_]\w*)\}?")


def substitute(expr, values):
    return VARIABLE.sub(lambda m: values.get(m[1], m[0]), expr)


def strip_strings(expr):
    return re.sub(r'"(?:[^"\\]|\\.)*"', '""', expr)


def names_in(expr):
    """Metric and recorded series names an expression selects."""
    bare = strip_strings(expr)
    names = set(re.findall(r"\b(?:postfix_[a-z0-9_]+|[a-z_]+:[a-z0-9_]+:[a-z0-9_]+)", bare))
    if re.search(r"\bup\s*\{", bare):
        names.add("up")
    return names


def family_group(name):
    if name in FAMILIES:
        return FAMILIES[name]
    for pattern, group in PER_QUEUE:
        if pattern.fullmatch(name):
            return group
    return None


class Rules:
    def __init__(self, paths):
        self.groups, self.recorded, self.alerts = [], {}, {}
        for path in paths:
            for group in yaml.safe_load(open(path))["groups"]:
                self.groups.append(group["name"])
                for rule in group["rules"]:
                    if "record" in rule:
                        self.recorded[rule["record"]] = rule["expr"]
                    else:
                        self.alerts[rule["alert"]] = rule["expr"]

    def needs(self, expr, where):
        """The groups of families an expression reads, through recorded series."""
        groups = set()
        for name in names_in(expr):
            if name in self.recorded:
                groups |= self.needs(self.recorded[name], name)
            elif family_group(name):
                groups.add(family_group(name))
            else:
                fail(f"{where}: {name} is neither a family mailgauge exports nor a recorded series")
            if HISTOGRAM_PARTS.search(name):
                fail(f"{where}: {name}: quantiles come from _bucket rates, not _sum or _count")
        return groups


def flatten(panels):
    for p in panels:
        yield p
        yield from flatten(p.get("panels", []))


def check_structure(dash, rules):
    panels = list(flatten(dash["panels"]))
    ids = [p.get("id") for p in panels]
    if len(set(ids)) != len(ids) or None in ids:
        fail(f"panel ids not unique: {ids}")
    cells, overlaps = {}, set()
    for p in panels:
        g = p["gridPos"]
        if g["w"] <= 0 or g["h"] <= 0 or g["x"] < 0 or g["x"] + g["w"] > 24:
            fail(f"panel {p['id']} '{p.get('title')}' lies outside the grid: {g}")
        for x in range(g["x"], g["x"] + g["w"]):
            for y in range(g["y"], g["y"] + g["h"]):
                if (x, y) in cells:
                    overlaps.add((cells[(x, y)], p["id"]))
                cells[(x, y)] = p["id"]
    for a, b in sorted(overlaps):
        fail(f"panels {a} and {b} overlap")
    rows = [p["title"] for p in sorted(panels, key=lambda p: p["gridPos"]["y"]) if p["type"] == "row"]
    if rows != QUESTIONS:
        fail(f"rows {rows} are not the incident's questions {QUESTIONS}")

    variables = {v["name"]: v for v in dash["templating"]["list"]}
    ds = variables.get("datasource", {})
    if ds.get("type") != "datasource" or ds.get("query") != "prometheus":
        fail("no Prometheus datasource variable")
    inst = variables.get("instance", {})
    if not inst.get("includeAll") or inst.get("multi"):
        fail("the instance variable is not all-or-one")
    known = set(variables) | {"__rate_interval", "__interval", "__range"}
    for v in variables.values():
        if v["type"] == "query" and v.get("datasource") != DATASOURCE:
            fail(f"variable {v['name']} does not query the datasource variable")

    queries = []
    for p in panels:
        if p["type"] == "row":
            continue
        where = f"panel '{p.get('title')}'"
        if not p.get("title") or not p.get("description") or "\n" in p["description"]:
            fail(f"{where} (id {p['id']}): a title and a one-line description are required")
        if p.get("datasource") != DATASOURCE:
            fail(f"{where}: datasource {p.get('datasource')} is not the variable")
        if not p.get("fieldConfig", {}).get("defaults", {}).get("unit"):
            fail(f"{where}: no unit")
        if not p.get("targets"):
            fail(f"{where}: no query")
        for t in p.get("targets", []):
            if t.get("datasource") != DATASOURCE:
                fail(f"{where} {t['refId']}: datasource {t.get('datasource')} is not the variable")
            for ref in VARIABLE.findall(t["expr"] + " " + p["title"]):
                if ref not in known:
                    fail(f"{where}: ${ref} is not a variable of the dashboard")
            queries.append((f"{where} {t['refId']}", (p["title"], t["refId"]), t["expr"]))
    used = set()
    for _, _, expr in queries:
        used |= names_in(substitute(expr, PLAIN))
    for expr in rules.alerts.values():
        used |= names_in(expr)
    for expr in rules.recorded.values():
        used |= names_in(expr)
    for name in sorted(set(rules.recorded) - used):
        fail(f"recorded series {name} is used by no panel and no alert")
    return variables, queries


class Prometheus:
    def __init__(self, url):
        self.url = url.rstrip("/")

    def get(self, path, **params):
        query = urllib.parse.urlencode(params, doseq=True)
        try:
            with urllib.request.urlopen(f"{self.url}{path}?{query}", timeout=30) as r:
                return json.load(r)
        except urllib.error.HTTPError as e:
            return json.load(e)

    def query(self, expr):
        return self.get("/api/v1/query", query=expr)

    def variable(self, v):
        """The values a query variable offers, as Grafana computes them."""
        q = v["query"]
        m = re.fullmatch(r"label_values\((.*),\s*(\w+)\)", q)
        if m:
            r = self.get("/api/v1/series", **{"match[]": m[1]})
            values = {s.get(m[2]) for s in r.get("data", [])} - {None}
        else:
            m = re.fullmatch(r"metrics\((.*)\)", q)
            r = self.get("/api/v1/label/__name__/values")
            values = {n for n in r.get("data", []) if re.fullmatch(m[1], n)}
        if v.get("regex"):
            pattern = re.compile(v["regex"].strip("/"))
            values = {pattern.search(n)[1] for n in values if pattern.search(n)}
        return values


def has_data(reply):
    result = reply["data"]["result"]
    if reply["data"]["resultType"] == "scalar":
        result = [{"value": result}]
    return any(math.isfinite(float(s["value"][1])) for s in result)


def check_live(prom, rules, variables, queries, job, instance, ready, window):
    subst = {"job": job, "instance": instance, "queue": "deferred",
             "__rate_interval": window, "__interval": "15s", "__range": window}

    for _ in range(300):  # every rule evaluated once (1 s interval)
        loaded = prom.get("/api/v1/rules")["data"]["groups"]
        if all(r["health"] != "unknown" for g in loaded for r in g["rules"]):
            break
        time.sleep(0.2)
    if sorted(g["name"] for g in loaded) != sorted(rules.groups):
        fail(f"Prometheus loaded the groups {[g['name'] for g in loaded]}, the files hold {rules.groups}")
    for g in loaded:
        for r in g["rules"]:
            if r["health"] != "ok":
                fail(f"rule {r['name']}: health {r['health']}: {r.get('lastError')}")

    def present(active, name, labels):
        return any(a["labels"]["alertname"] == name and labels.items() <= a["labels"].items()
                   for a in active)
    # The fixture spool's messages age with the clock: once a queue's oldest
    # is a day old, the oldest-message alert is what they justify. Ages only
    # grow, and the alerts are read within a minute of them; within a minute
    # of the day either is right.
    justified, either = list(ACTIVE), set()
    ages_query = f'{{__name__=~"postfix_.+_oldest_message_age_seconds", job="{job}"}}'
    for _ in range(150 if "queues" in ready else 1):
        ages = prom.query(ages_query)
        if ages["data"]["result"]:
            break
        time.sleep(0.2)
    for series in ages["data"]["result"]:
        queue = re.fullmatch(r"postfix_(.+)_oldest_message_age_seconds", series["metric"]["__name__"])[1]
        age = float(series["value"][1])
        if queue == "hold" or queue.endswith("_domain"):
            continue
        if abs(age - 86400) <= 60:
            either.add(queue)
        elif age > 86400:
            justified.append(("PostfixOldestMessageTooOld", {"queue": queue}, "queues"))

    # The alerts are a group of their own, evaluated apart from the rules they
    # read: a second or two may pass before they see the rules' latest values.
    for _ in range(150):
        active = prom.get("/api/v1/alerts")["data"]["alerts"]
        if all(present(active, name, labels) for name, labels, group in justified if group in ready):
            break
        time.sleep(0.2)
    print("alerts active:", ", ".join(f"{a['labels']['alertname']} ({a['state']})" for a in active) or "none")

    def expected(a):
        return any(present([a], name, labels) for name, labels, _ in justified) or (
            a["labels"]["alertname"] == "PostfixOldestMessageTooOld" and a["labels"].get("queue") in either)
    for a in active:
        if not expected(a):
            fail(f"alert {a['labels']} is {a['state']}, which the fixtures do not justify")
    for name, labels, group in justified:
        if group in ready and not present(active, name, labels):
            fail(f"alert {name} {labels} is not active")

    for name, want in (("job", {job}), ("instance", {instance}), ("queue", {"deferred", "hold"})):
        v = dict(variables[name])
        v["query"] = substitute(v["query"], subst)
        got = prom.variable(v)
        print(f"variable {name}: {sorted(got)}")
        if not want <= got:
            fail(f"variable {name} offers {sorted(got)}, without {sorted(want - got)}")

    work = list(queries)
    work += [(f"recorded {n}", n, e) for n, e in rules.recorded.items()]
    work += [(f"recorded series {n}", n, n) for n in rules.recorded]
    work += [(f"alert {n}", None, e) for n, e in rules.alerts.items()]
    counts = {"data": 0, "pending": 0, "allowed": 0, "alerts": 0}
    for where, key, expr in work:
        expr = substitute(expr, subst)
        missing = sorted(rules.needs(expr, where) - set(ready))
        reply = prom.query(expr)
        if reply.get("status") != "success":
            fail(f"{where}: {reply.get('errorType')}: {reply.get('error')}\n    {expr}")
            continue
        if key is None:  # an alert's condition: quiet on the fixtures is right
            counts["alerts"] += 1
        elif has_data(reply):
            counts["data"] += 1
            if key in EXACT_LABELS:
                label, want = EXACT_LABELS[key]
                got = {r["metric"].get(label) for r in reply["data"]["result"]}
                if got != want:
                    fail(f"{where}: {label} values {sorted(got, key=str)}, not {sorted(want)}")
            if key in EXACT_VALUES:
                got = [float(r["value"][1]) for r in reply["data"]["result"]]
                if got != [EXACT_VALUES[key]]:
                    fail(f"{where}: {got}, not [{EXACT_VALUES[key]}]")
            print(f"data ({len(reply['data']['result'])} series): {where}")
        elif missing:
            counts["pending"] += 1
            print(f"ran, no data required until it has {' and '.join(missing)}: {where}")
        elif key in MAY_BE_EMPTY:
            counts["allowed"] += 1
            print(f"empty, as allowed ({MAY_BE_EMPTY[key]}): {where}")
        else:
            fail(f"{where}: no data, where the fixtures guarantee some\n    {expr}")
    waiting = sorted({"queues", "maillog", "domains"} - set(ready))
    print(f"{len(work)} queries ran: {counts['data']} with data, {counts['allowed']} empty as allowed, "
          f"{counts['pending']} without data required (needs {' and '.join(waiting) or 'nothing'}), "
          f"{counts['alerts']} alert conditions evaluated")


def main():
    contrib = sys.argv[1]
    dash = json.load(open(f"{contrib}/grafana/mailgauge.json"))
    rules = Rules([f"{contrib}/prometheus/mailgauge-rules.yml", f"{contrib}/prometheus/mailgauge-alerts.yml"])
    variables, queries = check_structure(dash, rules)
    for where, _, expr in queries:
        rules.needs(substitute(expr, PLAIN), where)
    for name, expr in list(rules.recorded.items()) + list(rules.alerts.items()):
        rules.needs(expr, name)
    if len(sys.argv) > 2:
        url, job, instance, ready, window = sys.argv[2:7]
        check_live(Prometheus(url), rules, variables, queries, job, instance, ready.split(","), window)
    print(f"{len(queries)} panel queries, {len(rules.recorded)} recording rules, {len(rules.alerts)} alerts; "
          f"{len(FAILS)} failures")
    sys.exit(1 if FAILS else 0)


if __name__ == "__main__":
    main()
