// Queue IDs that wait for a later line of the same message, each with a
// value, in fixed memory: when full, the ID put longest ago is forgotten.
//
//   PendingIds pending(16384);
//   pending.Put("4F1A2B", "alice");         // smtpd: QID: client=..., sasl_username=alice
//   pending.Take("4F1A2B");                 // qmgr: "alice", and the ID waits no more
//
// Thread-compatible.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mailgauge::maillog {

class PendingIds {
 public:
  explicit PendingIds(std::size_t capacity);
  // The index refers into the ring, which a copy would not keep.
  PendingIds(const PendingIds&) = delete;
  PendingIds& operator=(const PendingIds&) = delete;

  // `id` waits with `value`, in place of any value it waited with; an ID
  // longer than Postfix writes (scan::kMaxQueueId) is none and waits not.
  void Put(std::string_view id, std::string_view value);
  // The value `id` waited with, which it waits with no more; none when it
  // was not waiting (never put, taken already, or forgotten).
  std::optional<std::string> Take(std::string_view id);

  std::size_t size() const { return index_.size(); }

 private:
  struct Entry {
    std::string id;  // empty: taken, or never used
    std::string value;
  };
  std::vector<Entry> ring_;
  std::size_t next_ = 0;                                     // the oldest entry, overwritten next
  std::unordered_map<std::string_view, std::size_t> index_;  // views into ring_[i].id
};

}  // namespace mailgauge::maillog
