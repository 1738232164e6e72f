/*
 * Counts mail events per user, client address and recipient domain in sliding windows and sends
 * the most frequent ones as gauges, the rest summed as "other". Each recording method turns its
 * value into a label under mu_ and adds it to a family; a null family is one that is switched off.
 * Submissions also leave their label under the queue ID, where the queue manager's activation
 * picks it up to count recipients. Collect takes snapshots under the same lock and summarizes them
 * after releasing it.
 */
#include "maillog/top.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <fstream>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

#include "platform/log/log.h"
#include "platform/text/domain.h"
#include "platform/text/text.h"

namespace mailgauge::maillog {
namespace {

constexpr std::string_view kOther = "other";
// Twice this many occurrences in a window name a key for sure: 1 in 1,024,
// so a user at 0.1% of the window's events is named.
constexpr std::size_t kSlots = 2048;
constexpr std::size_t kIntervals = 12;
// More than Postfix's delivery statuses, so each one's count is exact.
constexpr std::size_t kStatusSlots = 16;

}  // namespace

std::optional<std::string> UserLabel(std::string_view name) {
  // The literal name "other" is refused because it is the key of the bucket for refused values; a
  // user of that name would be indistinguishable from it.
  if (name.empty() || name.size() > kMaxUserLabel || name == kOther) return std::nullopt;
  for (std::string_view rest = name; !rest.empty();) {
    std::size_t n = platform::text::Utf8ShownSequenceLength(rest);
    // A length of 0 must end the loop here, since removing nothing from rest would repeat it
    // forever. One-byte sequences are also checked for ASCII control characters and DEL.
    if (n == 0 || (n == 1 && (static_cast<unsigned char>(rest[0]) < 0x20 || rest[0] == 0x7f))) {
      return std::nullopt;
    }
    rest.remove_prefix(n);
  }
  return std::string(name);
}

std::optional<std::string> ClientLabel(std::string_view address) {
  // Past the longest textual IPv6 address (with an IPv4 tail) nothing parses.
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (address.empty() || address.size() >= text.size()) return std::nullopt;
  // inet_pton needs a terminated string, which a view does not promise.
  std::string z(address);
  std::array<unsigned char, 16> bytes{};
  int family = z.find(':') == std::string::npos ? AF_INET : AF_INET6;
  if (inet_pton(family, z.c_str(), bytes.data()) != 1) return std::nullopt;
  // inet_pton takes IPv4 only as four decimals without leading zeros: the
  // text is already canonical, and inet_ntop's formatting cost is spared.
  if (family == AF_INET) return z;
  // Printing the parsed bytes gives one label per IPv6 address however it was spelled:
  // "2001:DB8:0:0::1" becomes "2001:db8::1".
  if (inet_ntop(family, bytes.data(), text.data(), text.size()) == nullptr) return std::nullopt;
  return std::string(text.data());
}

std::string Pseudonym(std::string_view key, std::string_view value) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(value.data()), value.size(), mac.data(), &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Six bytes of the MAC, high half first, make the 12 digits: 0xa7 is written as "a7".
  for (std::size_t i = 0; i < 6; ++i) {
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 15];
  }
  return out;
}

TopTalkers::TopTalkers(const exporter::MailLogTopConfig& config)
    : size_(static_cast<std::size_t>(config.Size)) {
  if (!config.Pseudonymise.empty()) {
    std::ifstream in(config.Pseudonymise, std::ios::binary);
    key_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Cut to the length PseudonymKey reports, so that the emptiness test below sees the very bytes
    // that later key the HMAC.
    key_.resize(exporter::PseudonymKey(key_).size());
    // Refused rather than publish the names the operator asked to hide.
    if (key_.empty()) {
      platform::log::Error(
          "maillog: top: pseudonymise: the key file is gone or empty; the top "
          "families are off");
      // Leaves every family pointer null, that of the destinations included: events are then
      // dropped and Collect sends nothing.
      return;
    }
  }
  auto family = [&](const char* name, const char* help, std::vector<std::string> labels) {
    return std::make_unique<Family>(
        Family{platform::prom::NewDesc(name, help, std::move(labels), {}),
               platform::topk::WindowedHeavyHitters(
                   {.window = config.Window, .intervals = kIntervals, .slots = kSlots})});
  };
  if (config.SaslUsers) {
    users_ = family("postfix_top_sasl_user_messages",
                    "Messages accepted from each authenticated user over the window, the most "
                    "active named.",
                    {"sasl_username"});
    recipients_ = family("postfix_top_sasl_user_recipients",
                         "Recipients of the messages accepted from each authenticated user over "
                         "the window, as the queue manager counts them, the most named.",
                         {"sasl_username"});
    // Created together with recipients_, so Activation needs to test only this pointer before it
    // uses both.
    pending_ = std::make_unique<PendingIds>(kPendingSubmissions);
  }
  if (config.Clients) {
    rejects_ = family("postfix_top_client_rejects",
                      "Rejects of each client address by the SMTP server and postscreen over the "
                      "window, the most rejected named.",
                      {"client"});
    auth_failures_ = family("postfix_top_client_auth_failures",
                            "SASL authentication failures of each client address over the "
                            "window, the most failing named.",
                            {"client"});
  }
  if (config.Destinations) {
    destinations_ = family("postfix_top_destination_attempts",
                           "Delivery attempts per recipient domain and status over the window, "
                           "the most attempted named; other: the rest, by status.",
                           {"domain", "status"});
    destination_statuses_ = std::make_unique<platform::topk::WindowedHeavyHitters>(
        platform::topk::WindowedHeavyHitters::Options{
            .window = config.Window, .intervals = kIntervals, .slots = kStatusSlots});
  }
}

// Runs after validation, so a refused value stays none and is counted under the plain "other"
// instead of a pseudonym of its own.
std::optional<std::string> TopTalkers::Label(std::optional<std::string> value) const {
  if (!value || key_.empty()) return value;
  return Pseudonym(key_, *value);
}

void TopTalkers::Add(Family* family, const std::optional<std::string>& label,
                     std::chrono::nanoseconds now, std::uint64_t count) {
  if (family == nullptr) return;
  // Refused values still count, in "other", so the family adds up.
  family->counts.Add(label ? *label : kOther, now, count);
}

void TopTalkers::Submission(std::string_view sasl_username, std::chrono::nanoseconds now,
                            std::string_view queue_id) {
  platform::sync::MutexLock lock(mu_);
  if (users_ == nullptr) return;
  std::optional<std::string> label = Label(UserLabel(sasl_username));
  Add(users_.get(), label, now);
  // The finished label waits, not the raw name, so both user families show the same value. A
  // refused name waits as "other", and its recipients are still counted there.
  pending_->Put(queue_id, label ? *label : kOther);
}

void TopTalkers::Activation(std::string_view queue_id, std::uint64_t recipients,
                            std::chrono::nanoseconds now) {
  platform::sync::MutexLock lock(mu_);
  if (pending_ == nullptr || pending_->size() == 0) return;
  // Taking the label also forgets the ID, so when a deferred message is activated again its
  // recipients are not counted twice. A count above kMaxRecipients uses up the ID as well, without
  // adding anything.
  std::optional<std::string> label = pending_->Take(queue_id);
  if (label && recipients <= kMaxRecipients) Add(recipients_.get(), label, now, recipients);
}

void TopTalkers::Removed(std::string_view queue_id) {
  platform::sync::MutexLock lock(mu_);
  // The label is dropped on purpose: Postfix can reuse a queue ID, and a later message must not be
  // counted for the earlier one's user.
  if (pending_ != nullptr && pending_->size() != 0) pending_->Take(queue_id);
}

void TopTalkers::Reject(std::string_view client, std::chrono::nanoseconds now) {
  platform::sync::MutexLock lock(mu_);
  Add(rejects_.get(), Label(ClientLabel(client)), now);
}

void TopTalkers::AuthFailure(std::string_view client, std::chrono::nanoseconds now) {
  platform::sync::MutexLock lock(mu_);
  Add(auth_failures_.get(), Label(ClientLabel(client)), now);
}

void TopTalkers::Delivery(std::string_view recipient, std::string_view status,
                          std::chrono::nanoseconds now) {
  platform::sync::MutexLock lock(mu_);
  if (destinations_ == nullptr) return;
  // The status comes first because it holds no blank, so the first blank splits the key again:
  // "sent example.com".
  std::string key(status);
  key += ' ';
  key += platform::text::DomainLabel(recipient);
  destinations_->counts.Add(key, now);
  // Added with the same time and under the same lock as the key above, because SendDestinations
  // subtracts one set of counts from the other.
  destination_statuses_->Add(status, now);
}

// Reads a family that mu_ guards, so the caller must hold the lock. The result shares the
// descriptor and carries its own snapshot, which is why it can be used after the lock is released.
TopTalkers::Shot TopTalkers::Take(const Family* family, std::chrono::nanoseconds now) {
  if (family == nullptr) return std::nullopt;
  return std::make_pair(family->desc, family->counts.Snap(now));
}

void TopTalkers::Send(platform::prom::MetricSink& sink, const Shot& shot) const {
  if (!shot) return;
  const auto& [desc, counts] = *shot;
  // One more than size_, as "other" may itself take a place. With size_ 2 and the entries other
  // 50, a 30 and b 20, asking for three still names both a and b, and the 50 joins the bucket.
  // Without "other" among them, the third entry is folded in by the size_ test.
  platform::topk::HeavyHitters::Top top = counts.Summarize(size_ + 1);
  std::uint64_t other = top.other;
  std::size_t named = 0;
  for (const platform::topk::HeavyHitters::Entry& e : top.named) {
    // "other" holds the refused values: it joins the bucket, never a name.
    if (e.key == kOther || named == size_) {
      other += e.count;
      continue;
    }
    ++named;
    sink.Send(platform::prom::MustNewConstMetric(desc, platform::prom::MetricType::kGauge,
                                                 static_cast<double>(e.count), {e.key}));
  }
  // Sent even at zero, so an enabled family has at least this series.
  sink.Send(platform::prom::MustNewConstMetric(desc, platform::prom::MetricType::kGauge,
                                               static_cast<double>(other), {std::string(kOther)}));
}

void TopTalkers::SendDestinations(
    platform::prom::MetricSink& sink, const Shot& destinations,
    const platform::topk::WindowedHeavyHitters::Snapshot& statuses) const {
  if (!destinations) return;
  const auto& [desc, counts] = *destinations;
  // Exact per status: what the named series leave of each is its "other".
  std::map<std::string, std::uint64_t> other;
  for (platform::topk::HeavyHitters::Entry& e : statuses.Summarize(kStatusSlots).named) {
    other[std::move(e.key)] = e.count;
  }
  for (platform::topk::HeavyHitters::Entry& e : counts.Summarize(size_).named) {
    std::size_t blank = e.key.find(' ');
    std::string status = e.key.substr(0, blank);
    // With 100 "sent" in all, of which a.example has 60 and b.example 30, 10 remain as the "other"
    // of "sent".
    other[status] -= e.count;
    sink.Send(platform::prom::MustNewConstMetric(desc, platform::prom::MetricType::kGauge,
                                                 static_cast<double>(e.count),
                                                 {e.key.substr(blank + 1), std::move(status)}));
  }
  for (const auto& [status, count] : other) {
    sink.Send(platform::prom::MustNewConstMetric(
        desc, platform::prom::MetricType::kGauge, static_cast<double>(count),
        {std::string(platform::text::kOtherDomain), status}));
  }
}

void TopTalkers::Collect(platform::prom::MetricSink& sink, std::chrono::nanoseconds now) const {
  // Only the snapshots under the lock: the merges of a window's intervals
  // run without it, so the log reader never waits for a scrape's.
  Shot users, recipients, rejects, auth_failures, destinations;
  platform::topk::WindowedHeavyHitters::Snapshot statuses;
  {
    platform::sync::MutexLock lock(mu_);
    users = Take(users_.get(), now);
    recipients = Take(recipients_.get(), now);
    rejects = Take(rejects_.get(), now);
    auth_failures = Take(auth_failures_.get(), now);
    // This snapshot and the one of the statuses must come from the same locked section: a Delivery
    // between them would be in one and not in the other.
    destinations = Take(destinations_.get(), now);
    if (destination_statuses_) statuses = destination_statuses_->Snap(now);
  }
  Send(sink, users);
  Send(sink, recipients);
  Send(sink, rejects);
  Send(sink, auth_failures);
  SendDestinations(sink, destinations, statuses);
}

}  // namespace mailgauge::maillog
