/*
 * Turns parsed mail-log events into Prometheus counters and histograms and hands them out at
 * scrape time. The constructor describes the families, reserves room for likely delivery outcomes
 * and publishes closed vocabularies at 0. Count takes one line's event: it maps the raw service
 * name to a bounded label, updates the general families, now and then has the blocklists reread,
 * feeds the optional top families and then switches on the event's kind. Collect may run beside it
 * and touches just the families and atomics, while the connection-attempt table, the blocklist
 * configuration and the cap flag belong to the writer.
 */
#include "maillog/counters.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "maillog/vocabulary.h"
#include "platform/log/line_logger.h"

namespace mailgauge::maillog {
namespace {

namespace prom = platform::prom;
using namespace std::string_view_literals;

std::shared_ptr<const prom::Desc> Desc(std::string name, std::string help,
                                       std::vector<std::string> labels = {}) {
  return prom::NewDesc(std::move(name), std::move(help), std::move(labels), {});
}

// From a tenth of a second (a local delivery) to five days (Postfix's
// default maximal_queue_lifetime).
std::vector<double> DelayBuckets() {
  // Both delay histograms use these bounds, in seconds, so they can be compared bucket by bucket.
  // A delay of 45 falls between 30 and 60 and counts from the 60 bucket up; the last bound is 5 *
  // 86400.
  return {0.1, 0.25, 0.5,  1,    2.5,  5,     10,    30,    60,     120,
          300, 600,  1800, 3600, 7200, 14400, 28800, 86400, 172800, 432000};
}

// The window follows the host's clock of elapsed time, which no clock
// setting moves.
std::chrono::nanoseconds Monotonic() { return std::chrono::steady_clock::now().time_since_epoch(); }

// The severity label's value. The switch has no default, so a compiler can warn when a new
// enumerator is left out; kNone gives an empty name, which Count avoids by testing for it first.
std::string_view SeverityName(Severity s) {
  switch (s) {
    case Severity::kWarning:
      return "warning";
    case Severity::kError:
      return "error";
    case Severity::kFatal:
      return "fatal";
    case Severity::kPanic:
      return "panic";
    case Severity::kNone:
      break;
  }
  return {};
}

// The reason label's value. For a delivery without a failed connection, NewConnectFailure returns
// false before the empty name of kNone could become a label.
std::string_view ReasonName(ConnectFailure f) {
  switch (f) {
    case ConnectFailure::kTimedOut:
      return "timed_out";
    case ConnectFailure::kRefused:
      return "refused";
    case ConnectFailure::kNoRoute:
      return "no_route";
    case ConnectFailure::kLost:
      return "lost";
    case ConnectFailure::kTls:
      return "tls";
    case ConnectFailure::kOther:
      return "other";
    case ConnectFailure::kNone:
      break;
  }
  return {};
}

// The order must match Event::delays, since CountDelivery pairs the two by index: delays of 0.2,
// 0.01, 0.5 and 1.3 put 0.5 under connection_setup.
constexpr std::array kStages = {"before_queue_manager"sv, "in_queue_manager"sv,
                                "connection_setup"sv, "transmission"sv};

// Holds each reason that ReasonName has a word for. One added there but not here would have no
// series until its first failure.
constexpr std::array kReasons = {ConnectFailure::kTimedOut, ConnectFailure::kRefused,
                                 ConnectFailure::kNoRoute,  ConnectFailure::kLost,
                                 ConnectFailure::kTls,      ConnectFailure::kOther};

// The agents master.cf runs under their own names in every Postfix, and the
// statuses rules divide by: the delivery series published at 0.
constexpr std::array kZeroAgents = {"smtp"sv, "lmtp"sv,  "local"sv,  "virtual"sv,
                                    "pipe"sv, "error"sv, "discard"sv};
// With the seven agents above, at most 7 * 3 = 21 delivery series start at 0.
constexpr std::array kZeroStatuses = {"sent"sv, "deferred"sv, "bounced"sv};

}  // namespace

// Members are initialised in the header's order, not the order written here, so services_ is ready
// before the body asks it for labels, and dnsbl_ has read main.cf before PublishLists runs. The
// size buckets grow from 1024 by factors of 4 over nine bounds, up to 1024 * 4^8 = 67108864 bytes.
Counters::Counters(Services services, const exporter::MailLogTopConfig& top, std::string main_cf)
    : services_(std::move(services)),
      lines_(Desc("postfix_log_lines_total",
                  "Lines of the mail log from the configured program names, by service (Postfix's "
                  "daemon and command names and master.cf's services; other names read other).",
                  {"service"})),
      unrecognised_(
          Desc("postfix_log_unrecognised_lines_total",
               "Lines of the mail log that no handler understood, by service; unknown: lines "
               "whose syslog form could not be read.",
               {"service"})),
      messages_(
          Desc("postfix_log_messages_total",
               "Lines Postfix wrote as a warning, error, fatal or panic, by service and severity.",
               {"service", "severity"})),
      smtpd_connections_(Desc("postfix_smtpd_connections_total",
                              "Connections the SMTP server accepted (its connect from lines).",
                              {"service"})),
      smtpd_lost_(Desc("postfix_smtpd_lost_connections_total",
                       "Connections the SMTP server lost before the client said QUIT (its lost "
                       "connection after lines).",
                       {"service"})),
      smtpd_rejects_(Desc("postfix_smtpd_rejects_total",
                          "Requests the SMTP server rejected, by stage and reply code (reject, "
                          "milter-reject and proxy-reject lines).",
                          {"stage", "code"})),
      smtpd_reject_dsns_(Desc("postfix_smtpd_reject_dsn_total",
                              "Requests the SMTP server rejected with a DSN, by DSN (unregistered "
                              "DSNs read C.x.x).",
                              {"dsn"})),
      sasl_failures_(
          Desc("postfix_smtpd_sasl_failures_total",
               "Failed SASL authentications at the SMTP server (its SASL authentication failed "
               "warnings).")),
      tls_connections_(Desc("postfix_smtpd_tls_connections_total",
                            "TLS sessions the SMTP server established, by protocol.",
                            {"protocol"})),
      received_(
          Desc("postfix_messages_received_total",
               "Messages the cleanup daemon accepted into the queue (its message-id lines).")),
      activations_(Desc("postfix_queue_activations_total",
                        "Messages the queue manager moved into the active queue.")),
      activated_size_(Desc("postfix_activated_message_size_bytes",
                           "Sizes of the messages moved into the active queue."),
                      prom::ExponentialBuckets(1024, 4, 9)),
      activated_recipients_(Desc("postfix_activated_message_recipients",
                                 "Recipients of the messages moved into the active queue."),
                            {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000}),
      delivery_attempts_(Desc("postfix_delivery_attempts_total",
                              "Delivery attempts per recipient, by service and status (one per "
                              "status line).",
                              {"service", "status"})),
      delivery_dsns_(Desc("postfix_delivery_dsn_total",
                          "Delivery attempts per recipient, by DSN (one per status line; "
                          "unregistered DSNs read C.x.x).",
                          {"dsn"})),
      delivery_delay_(Desc("postfix_delivery_delay_seconds",
                           "Time from arrival to the end of a delivery attempt, per recipient.",
                           {"service", "status"}),
                      DelayBuckets()),
      stage_delay_(Desc("postfix_delivery_stage_delay_seconds",
                        "Time a delivery attempt spent in each stage.", {"stage"}),
                   DelayBuckets()),
      connect_failures_(
          Desc("postfix_smtp_connect_failures_total",
               "Outbound SMTP and LMTP connection attempts that failed, by reason: once per "
               "attempt, not per recipient deferred by it.",
               {"reason"})),
      removed_(Desc("postfix_messages_removed_total",
                    "Messages removed from the queue by the queue manager or postsuper.")),
      expired_(Desc("postfix_messages_expired_total",
                    "Messages returned to the sender after their queue lifetime.")),
      bounce_notifications_(
          Desc("postfix_bounce_notifications_total",
               "Notifications the bounce daemon sent (non-delivery, delay, success).")),
      cleanup_actions_(Desc("postfix_cleanup_actions_total",
                            "Header, body and milter actions the cleanup daemon took, by action.",
                            {"action"})),
      cleanup_rejects_(Desc(
          "postfix_cleanup_rejects_total",
          "Messages the cleanup daemon rejected, by action (reject, milter-reject).", {"action"})),
      postscreen_actions_(Desc("postfix_postscreen_actions_total",
                               "Verdicts and actions of postscreen.", {"action"})),
      dnsbl_(std::move(main_cf)),
      dnsbl_rejects_(Desc("postfix_dnsbl_rejects_total",
                          "Requests the SMTP server or postscreen rejected with a reply naming a "
                          "DNS blocklist, by list (main.cf's lists; any other name reads other).",
                          {"list"})),
      dnsbl_listings_(Desc("postfix_postscreen_dnsbl_listings_total",
                           "Clients a site of postscreen_dnsbl_sites listed, by list (dnsblog's "
                           "listed by domain lines; any other name reads other).",
                           {"list"})),
      source_up_desc_(Desc("postfix_maillog_source_up", "1 while the mail log can be read.")),
      last_recognised_desc_(Desc("postfix_maillog_last_recognised_timestamp_seconds",
                                 "When a handler last understood a line of the mail log (Unix "
                                 "time); 0 before the first.")),
      read_errors_(Desc("postfix_maillog_read_errors_total", "Failed reads of the mail log.")),
      top_(top.Enabled ? std::make_unique<TopTalkers>(top) : nullptr),
      smtp_tls_(Desc("postfix_smtp_tls_connections_total",
                     "TLS sessions the SMTP client established, by the level the server's "
                     "certificate reached (Verified, Trusted, Untrusted, Anonymous).",
                     {"level"})) {
  // Every outcome master.cf's delivery agents can log keeps its place under
  // the cap ahead of service names no agent logs under.
  for (const std::string& service : services_.DeliveryLabels()) {
    // This has to come before any Add to these two families: a place reserved after other
    // combinations had filled the cap would come too late.
    for (std::string_view status : Statuses()) {
      delivery_attempts_.Prefer({service, status});
      delivery_delay_.Prefer({service, status});
    }
  }
  // Series of closed vocabularies exist from the start, so that rate() and
  // increase() see their first event.
  for (std::string_view p : TlsProtocols()) tls_connections_.Add({p}, 0);
  for (std::string_view stage : kStages) stage_delay_.Init({stage});
  for (ConnectFailure reason : kReasons) connect_failures_.Add({ReasonName(reason)}, 0);
  for (std::string_view action : CleanupActions()) cleanup_actions_.Add({action}, 0);
  for (std::string_view action : {"reject"sv, "milter-reject"sv}) cleanup_rejects_.Add({action}, 0);
  for (std::string_view verdict : PostscreenVerdicts()) postscreen_actions_.Add({verdict}, 0);
  // Reject shares the family with the verdicts and is the label CountTop looks for, so it starts
  // at 0 as well.
  postscreen_actions_.Add({"reject"}, 0);
  for (const std::string& service : services_.DeliveryLabels()) {
    // A delivery service outside kZeroAgents, such as one that master.cf names itself, keeps its
    // reserved place but shows no series until its first delivery.
    if (std::find(kZeroAgents.begin(), kZeroAgents.end(), service) == kZeroAgents.end()) continue;
    for (std::string_view status : kZeroStatuses) delivery_attempts_.Add({service, status}, 0);
  }
  // Collect leaves smtp_tls_ out when top_ is null, so there is nothing to prepare then.
  if (top_)
    for (std::string_view level : TlsLevels()) smtp_tls_.Add({level}, 0);
  PublishLists();
}

void Counters::PublishLists() {
  const std::vector<std::string>& names = dnsbl_.lists().Names();
  // Without a configured list neither family gets even its other series here; other appears with
  // the first event that names a list.
  if (names.empty()) return;
  for (const std::string& name : names) {
    // Adding 0 creates a missing series and leaves an existing count as it is, so this can run
    // again after each reread. A list that has gone from main.cf keeps its series, because nothing
    // here removes one.
    dnsbl_rejects_.Add({name}, 0);
    dnsbl_listings_.Add({name}, 0);
  }
  dnsbl_rejects_.Add({prom::kOtherLabelValue}, 0);
  dnsbl_listings_.Add({prom::kOtherLabelValue}, 0);
}

// The mapped label goes to the metrics, but NewConnectFailure gets the raw name, so that two
// services that both read other are still told apart. The general families come first, then the
// top families, then the one case for the event's kind.
void Counters::Count(std::string_view program_service, const Event& e, std::string_view pid) {
  std::string_view service = services_.Label(program_service);
  lines_.Add({service});
  // Severity is independent of kind: a warning that a handler also understood counts here and
  // again in its own case below.
  if (e.severity != Severity::kNone) messages_.Add({service, SeverityName(e.severity)});
  // Unrecognised lines move neither the timestamp nor the blocklists. A changed main.cf is
  // therefore noticed on the next line that a handler understands, not by a timer.
  if (e.kind != Kind::kUnrecognised) {
    // The coarse clock: a few nanoseconds, where a line takes hundreds.
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    // Relaxed order is enough, as Collect reads this value by itself and infers nothing from it
    // about the other families.
    last_recognised_.store(now.tv_sec, std::memory_order_relaxed);
    // main.cf's lists, looked at no more than every few seconds, whatever
    // the rate of lines.
    timespec elapsed{};
    // Look subtracts the time of its last look, so it needs a clock that is not set back; the wall
    // clock read above could hold up the next look after a correction.
    clock_gettime(CLOCK_MONOTONIC_COARSE, &elapsed);
    // Runs ahead of the switch, so the line that triggers a reread is already labelled from the
    // new lists, and their zero series exist before its own count is added.
    if (dnsbl_.Look(elapsed.tv_sec)) PublishLists();
  }
  if (top_) CountTop(e);
  switch (e.kind) {
    case Kind::kUnrecognised:
      unrecognised_.Add({service});
      break;
    // Understood but without a family of its own in this switch; CountTop may still take a login
    // or a TLS level from the event.
    case Kind::kRecognised:
      break;
    case Kind::kSmtpdConnect:
      smtpd_connections_.Add({service});
      break;
    case Kind::kSmtpdLostConnection:
      smtpd_lost_.Add({service});
      break;
    case Kind::kSmtpdReject:
      smtpd_rejects_.Add({e.stage, e.code});
      // The DSN and the blocklist are optional parts of a reject, so the sums over these two
      // families can be lower than the total of smtpd_rejects_.
      if (!e.dsn.empty()) smtpd_reject_dsns_.Add({e.dsn});
      if (!e.dnsbl.empty()) dnsbl_rejects_.Add({dnsbl_.lists().Label(e.dnsbl)});
      break;
    case Kind::kSaslFailure:
      sasl_failures_.Add();
      break;
    case Kind::kSmtpdTls:
      tls_connections_.Add({e.label});
      break;
    case Kind::kReceived:
      received_.Add();
      break;
    case Kind::kActivation:
      activations_.Add();
      activated_size_.Observe({}, static_cast<double>(e.size));
      activated_recipients_.Observe({}, static_cast<double>(e.recipients));
      break;
    case Kind::kDelivery:
      // Delivery families count once per recipient, the connection failure once per attempt, which
      // is why the second goes through NewConnectFailure.
      CountDelivery(service, e);
      if (NewConnectFailure(program_service, pid, e))
        connect_failures_.Add({ReasonName(e.connect_failure)});
      break;
    case Kind::kExpired:
      expired_.Add();
      break;
    case Kind::kRemoved:
      removed_.Add();
      break;
    case Kind::kBounceNotification:
      bounce_notifications_.Add();
      break;
    case Kind::kConnectFailure:
      // Called for what it records, not for its result, which is true for this kind: recipient
      // lines of the same process that repeat this failure are then not counted a second time.
      NewConnectFailure(program_service, pid, e);
      connect_failures_.Add({ReasonName(e.connect_failure)});
      break;
    case Kind::kCleanupAction:
      cleanup_actions_.Add({e.label});
      // These two labels count in both families: once among the actions and once among the
      // rejects.
      if (e.label == "reject" || e.label == "milter-reject") cleanup_rejects_.Add({e.label});
      break;
    case Kind::kPostscreenAction:
      postscreen_actions_.Add({e.label});
      if (!e.dnsbl.empty()) dnsbl_rejects_.Add({dnsbl_.lists().Label(e.dnsbl)});
      break;
    case Kind::kDnsblListing:
      dnsbl_listings_.Add({dnsbl_.lists().Label(e.dnsbl)});
      break;
  }
}

// Count calls this only when top_ is set, so the pointer is used unchecked. Submission, Activation
// and Removed pass the queue ID, the key that ties the lines of one message together; the other
// calls stand alone.
void Counters::CountTop(const Event& e) {
  switch (e.kind) {
    case Kind::kRecognised:
      if (e.authenticated) top_->Submission(e.sasl_username, Monotonic(), e.queue_id);
      if (!e.tls_level.empty()) smtp_tls_.Add({e.tls_level});
      break;
    case Kind::kActivation:
      top_->Activation(e.queue_id, e.recipients, Monotonic());
      break;
    case Kind::kRemoved:
      top_->Removed(e.queue_id);
      break;
    case Kind::kDelivery:
      top_->Delivery(e.recipient, e.label, Monotonic());
      break;
    case Kind::kSmtpdReject:
      top_->Reject(e.client, Monotonic());
      break;
    case Kind::kSaslFailure:
      top_->AuthFailure(e.client, Monotonic());
      break;
    case Kind::kPostscreenAction:
      if (e.label == "reject") top_->Reject(e.client, Monotonic());
      break;
    default:
      break;
  }
}

void Counters::CountDelivery(std::string_view service, const Event& e) {
  delivery_attempts_.Add({service, e.label});
  // Checked after the Add, so the combination that takes the last place sets off the message at
  // once. The flag keeps it to one line for the life of this object.
  if (!delivery_cap_said_ && delivery_attempts_.Full()) {
    delivery_cap_said_ = true;
    platform::log::PrintLine(
        fmt::format("maillog: postfix_delivery_attempts_total holds its {} combinations of "
                    "service and status; new ones count as other",
                    prom::kMaxLabelCombinations));
  }
  delivery_dsns_.Add({e.dsn});
  delivery_delay_.Observe({service, e.label}, e.delay);
  // Without the per-stage figures the stages get no observation at all, rather than zeros that
  // would pull their distributions down.
  if (e.has_delays)
    for (std::size_t i = 0; i < kStages.size(); ++i)
      stage_delay_.Observe({kStages[i]}, e.delays[i]);
}

// Keeps one slot of state per process. Say a process logs failure F on its own line: it counts,
// and recipient lines with F then do not. With no such line, three recipients of message Q1
// deferred with F count once, on the first, and a following message Q2 with F counts again because
// its queue ID differs.
bool Counters::NewConnectFailure(std::string_view service, std::string_view pid, const Event& e) {
  constexpr std::hash<std::string_view> hash;
  // With an empty pid all lines of a service look like one process and share one slot.
  std::uint64_t process = hash(service) * 31 + hash(pid);
  Attempts& a = attempts_[process % attempts_.size()];
  // Another process that maps to the same slot takes it over and starts from nothing. Keeping the
  // old hashes would let one process's failure hide another's.
  if (a.process != process) a = {process, 0, 0};
  if (e.kind == Kind::kConnectFailure) {
    a.apart = hash(e.failure);
    // Forgets the recipient line before this one, so that a failure with different text on the
    // next recipient line is judged afresh.
    a.recipient = 0;
    return true;
  }
  // A recipient line without a connection failure ends the run of repeats: the same message
  // failing the same way afterwards is a new attempt. The failure logged on a line of its own is
  // kept.
  if (e.connect_failure == ConnectFailure::kNone) {
    a.recipient = 0;
    return false;
  }
  std::uint64_t failure = hash(e.failure);
  std::uint64_t recipient = hash(e.queue_id) * 31 + failure;
  // Both tests are needed: the first drops failures the process already reported by themselves,
  // the second drops further recipients of the same message and failure. The recipient is stored
  // whichever way it goes, so the next line compares with this one.
  bool fresh = failure != a.apart && recipient != a.recipient;
  a.recipient = recipient;
  return fresh;
}

// Families are read one after another while Count may be running, so a scrape can catch a line
// counted in lines_ but not yet in the family of its kind.
void Counters::Collect(prom::MetricSink& sink) const {
  lines_.Collect(sink);
  unrecognised_.Collect(sink);
  messages_.Collect(sink);
  smtpd_connections_.Collect(sink);
  smtpd_lost_.Collect(sink);
  smtpd_rejects_.Collect(sink);
  smtpd_reject_dsns_.Collect(sink);
  sasl_failures_.Collect(sink);
  tls_connections_.Collect(sink);
  received_.Collect(sink);
  activations_.Collect(sink);
  activated_size_.Collect(sink);
  activated_recipients_.Collect(sink);
  delivery_attempts_.Collect(sink);
  delivery_dsns_.Collect(sink);
  delivery_delay_.Collect(sink);
  stage_delay_.Collect(sink);
  connect_failures_.Collect(sink);
  removed_.Collect(sink);
  expired_.Collect(sink);
  bounce_notifications_.Collect(sink);
  cleanup_actions_.Collect(sink);
  cleanup_rejects_.Collect(sink);
  postscreen_actions_.Collect(sink);
  dnsbl_rejects_.Collect(sink);
  dnsbl_listings_.Collect(sink);
  // The two gauges are plain atomics, made into a metric at each scrape instead of being held as a
  // family.
  sink.Send(prom::MustNewConstMetric(source_up_desc_, prom::MetricType::kGauge,
                                     source_up_.load(std::memory_order_relaxed) ? 1 : 0));
  sink.Send(prom::MustNewConstMetric(
      last_recognised_desc_, prom::MetricType::kGauge,
      static_cast<double>(last_recognised_.load(std::memory_order_relaxed))));
  read_errors_.Collect(sink);
  if (top_) {
    // The time must come from the same clock as the times CountTop passes in, or the ages of
    // entries would mean nothing.
    top_->Collect(sink, Monotonic());
    smtp_tls_.Collect(sink);
  }
}

}  // namespace mailgauge::maillog
