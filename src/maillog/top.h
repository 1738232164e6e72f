// Who sends, who knocks, where it goes (`maillog: top:`): the authenticated
// users, the client addresses and the recipient domains seen most over a
// sliding window, in fixed memory.
//
//   TopTalkers top(config.MailLog.Top);
//   top.Submission("alice", now, "4F1A2B");  // smtpd's QID: client=..., sasl_username=alice
//   top.Activation("4F1A2B", 3, now);        // qmgr's QID: from=<...>, size=N, nrcpt=3
//   top.Collect(sink, now);                  // postfix_top_sasl_user_messages{...} ...
//
// A submission's recipients count for its user at the queue manager's first
// activation of its queue ID, which waits for it in a map of
// kPendingSubmissions IDs (the oldest forgotten when full); one never
// activated, or forgotten, is not counted.
//
// Delivery attempts count by recipient domain (platform/text/domain.h) and
// status; their "other" is one series per status seen in the window.
//
// Each family gives at most `size` named series and "other", which add up to
// the window's count of its events; figures are within the bound of
// platform/topk/windowed.h. A user name that is too long, not valid UTF-8,
// holds a control or hidden character, or reads "other", and a client that is
// not an IPv4 or IPv6 address, is counted in "other": attacker text never
// becomes an unbounded or misleading label.
//
// With `pseudonymise`, each user and client label value is the first 12 hex
// digits of the HMAC-SHA-256 of the value under the key file's bytes: the
// same value keeps its label, and nobody without the key learns it back.
//
// Thread-safe: one writer, any number of readers; a reader holds the lock
// only to take snapshots, and merges a window's intervals without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "exporter/config.h"
#include "maillog/pending.h"
#include "platform/prom/prom.h"
#include "platform/sync/mutex.h"
#include "platform/topk/windowed.h"

namespace mailgauge::maillog {

// The longest user name named; longer ones are counted in "other".
inline constexpr std::size_t kMaxUserLabel = 128;
// Authenticated submissions awaiting the queue manager, which activates a
// message within a second unless its active queue (20,000 by default) is
// full: this covers a burst of that size, in about 2 MB; at most 5 MB, with
// queue IDs no longer than Postfix writes and names of kMaxUserLabel bytes.
inline constexpr std::size_t kPendingSubmissions = 16384;
// The most recipients believed of one message; more are not counted, so
// that no line can overflow a window's sum.
inline constexpr std::uint64_t kMaxRecipients = 1'000'000;

// The label value of a SASL user name, or none.
std::optional<std::string> UserLabel(std::string_view name);
// A client address in its canonical form, or none.
std::optional<std::string> ClientLabel(std::string_view address);

// The first 12 hex digits of HMAC-SHA-256(key, value).
std::string Pseudonym(std::string_view key, std::string_view value);

class TopTalkers {
 public:
  // Reads the key file, which the configuration has checked; one that has
  // gone since leaves the values as they are.
  explicit TopTalkers(const exporter::MailLogTopConfig& config);

  // `queue_id`: of the message, whose recipients then count for the user.
  void Submission(std::string_view sasl_username, std::chrono::nanoseconds now,
                  std::string_view queue_id = {});
  // The queue manager moved `queue_id` to the active queue, with `recipients`.
  void Activation(std::string_view queue_id, std::uint64_t recipients,
                  std::chrono::nanoseconds now);
  // `queue_id` left the queue: it is activated no more.
  void Removed(std::string_view queue_id);
  // A delivery attempt to `recipient` ("to=<...>") that ended in `status`,
  // one of Postfix's words.
  void Delivery(std::string_view recipient, std::string_view status, std::chrono::nanoseconds now);
  void Reject(std::string_view client, std::chrono::nanoseconds now);
  void AuthFailure(std::string_view client, std::chrono::nanoseconds now);

  void Collect(platform::prom::MetricSink& sink, std::chrono::nanoseconds now) const;

 private:
  struct Family {
    std::shared_ptr<const platform::prom::Desc> desc;
    platform::topk::WindowedHeavyHitters counts;
  };
  void Add(Family* family, const std::optional<std::string>& label, std::chrono::nanoseconds now,
           std::uint64_t count = 1);
  // A family's descriptor and window as they stand; none when it is off.
  using Shot = std::optional<std::pair<std::shared_ptr<const platform::prom::Desc>,
                                       platform::topk::WindowedHeavyHitters::Snapshot>>;
  static Shot Take(const Family* family, std::chrono::nanoseconds now);
  void Send(platform::prom::MetricSink& sink, const Shot& shot) const;
  void SendDestinations(platform::prom::MetricSink& sink, const Shot& destinations,
                        const platform::topk::WindowedHeavyHitters::Snapshot& statuses) const;

  std::optional<std::string> Label(std::optional<std::string> value) const;

  std::size_t size_;
  std::string key_;  // empty: no pseudonyms
  mutable platform::sync::Mutex mu_;
  std::unique_ptr<Family> users_ GUARDED_BY(mu_);
  std::unique_ptr<Family> recipients_ GUARDED_BY(mu_);
  std::unique_ptr<PendingIds> pending_ GUARDED_BY(mu_);  // values: labels of recipients_
  std::unique_ptr<Family> rejects_ GUARDED_BY(mu_);
  std::unique_ptr<Family> auth_failures_ GUARDED_BY(mu_);
  std::unique_ptr<Family> destinations_ GUARDED_BY(mu_);  // keys: "status domain"
  std::unique_ptr<platform::topk::WindowedHeavyHitters> destination_statuses_ GUARDED_BY(mu_);
};

}  // namespace mailgauge::maillog
