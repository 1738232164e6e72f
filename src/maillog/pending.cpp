/*
 * Keeps waiting IDs in a ring of fixed size, with an index from ID to slot whose keys are views
 * into the ring's strings. An index entry must therefore go before its slot's ID changes.
 */
#include "maillog/pending.h"

#include <algorithm>
#include <utility>

#include "maillog/parser_scan.h"

namespace mailgauge::maillog {

PendingIds::PendingIds(std::size_t capacity) : ring_(std::max<std::size_t>(capacity, 1)) {
  index_.reserve(ring_.size());
}

void PendingIds::Put(std::string_view id, std::string_view value) {
  if (id.empty() || id.size() > scan::kMaxQueueId) return;
  // Frees any older slot of this ID, which keeps index keys unique.
  Take(id);
  Entry& e = ring_[next_];
  if (!e.id.empty()) index_.erase(e.id);
  e.id.assign(id);
  e.value.assign(value);
  index_.emplace(e.id, next_);
  next_ = (next_ + 1) % ring_.size();
}

std::optional<std::string> PendingIds::Take(std::string_view id) {
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  Entry& e = ring_[it->second];
  index_.erase(it);
  e.id.clear();
  return std::move(e.value);
}

}  // namespace mailgauge::maillog
