/*
 * Counts keys in a fixed set of slots and, when they are full, hands the least counted key's slot
 * to the newcomer. Three structures must change together: the slots hold the data, the index finds
 * a slot by key, and a min-heap of slot numbers keeps the next one to evict at its front. The
 * readers report count minus error, the part a key is certain of, and Summarize leaves the rest of
 * the total in other.
 */
#include "platform/topk/heavy_hitters.h"

#include <algorithm>
#include <utility>

namespace platform::topk {

HeavyHitters::HeavyHitters(std::size_t slots) : capacity_(std::max<std::size_t>(slots, 1)) {
  // The index holds views into the slots' keys, and a short string can keep its characters inside
  // the object, so this vector must never reallocate.
  slots_.reserve(capacity_);
  heap_.reserve(capacity_);
  heap_pos_.reserve(capacity_);
  index_.reserve(capacity_);
}

void HeavyHitters::Add(std::string_view key, std::int64_t value, std::uint64_t count) {
  if (count == 0) return;
  total_ += count;
  if (auto it = index_.find(key); it != index_.end()) {
    Slot& s = slots_[it->second];
    s.count += count;
    s.least = std::min(s.least, value);
    // A count only grows, so the slot can only move away from the root.
    SiftDown(heap_pos_[it->second]);
    return;
  }
  if (slots_.size() < capacity_) {
    auto i = static_cast<std::uint32_t>(slots_.size());
    slots_.push_back(Slot{std::string(key), count, 0, value});
    heap_.push_back(i);
    heap_pos_.push_back(static_cast<std::uint32_t>(heap_.size() - 1));
    index_.emplace(slots_[i].key, i);
    SiftUp(heap_.size() - 1);
    return;
  }
  // The least counted key gives up its slot; the newcomer inherits its count
  // as the error it may carry.
  evicted_ = true;
  std::uint32_t i = heap_.front();
  Slot& s = slots_[i];
  // The index entry views this key's characters, so it has to go before the key is overwritten.
  index_.erase(s.key);
  dropped_least_ = std::min(dropped_least_, s.least);
  s.key.assign(key);
  // With a least count of 3, a newcomer seen once gets error 3 and count 4, so 1 is certain.
  s.error = s.count;
  s.count += count;
  s.least = value;
  index_.emplace(s.key, i);
  SiftDown(0);
}

void HeavyHitters::Merge(const HeavyHitters& other) {
  std::uint64_t certain = 0;
  for (const Slot& s : other.slots_) {
    Add(s.key, s.least, s.count - s.error);
    certain += s.count - s.error;
  }
  // What `other` could not place stays in the total, under no key.
  if (certain < other.total_) {
    total_ += other.total_ - certain;
    evicted_ = true;
  }
  dropped_least_ = std::min(dropped_least_, other.dropped_least_);
}

void HeavyHitters::Swap(std::size_t a, std::size_t b) {
  std::swap(heap_[a], heap_[b]);
  // Reads the heap after the exchange, so both places are the new ones; Add relies on them to find
  // where a slot sits.
  heap_pos_[heap_[a]] = static_cast<std::uint32_t>(a);
  heap_pos_[heap_[b]] = static_cast<std::uint32_t>(b);
}

void HeavyHitters::SiftUp(std::size_t pos) {
  while (pos > 0) {
    std::size_t parent = (pos - 1) / 2;
    if (slots_[heap_[parent]].count <= slots_[heap_[pos]].count) return;
    Swap(parent, pos);
    pos = parent;
  }
}

void HeavyHitters::SiftDown(std::size_t pos) {
  for (;;) {
    std::size_t least = pos;
    for (std::size_t child : {2 * pos + 1, 2 * pos + 2}) {
      if (child < heap_.size() && slots_[heap_[child]].count < slots_[heap_[least]].count) {
        least = child;
      }
    }
    if (least == pos) return;
    Swap(pos, least);
    pos = least;
  }
}

HeavyHitters::Top HeavyHitters::Summarize(std::size_t k) const {
  std::vector<const Slot*> order;
  order.reserve(slots_.size());
  for (const Slot& s : slots_) order.push_back(&s);
  auto before = [](const Slot* a, const Slot* b) {
    std::uint64_t ca = a->count - a->error;
    std::uint64_t cb = b->count - b->error;
    return ca != cb ? ca > cb : a->key < b->key;
  };
  std::size_t named = std::min(k, order.size());
  // Only the first named entries need an order; the rest just feed a minimum.
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(named), order.end(),
                    before);
  Top top;
  top.other = total_;
  top.other_least = dropped_least_;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Slot& s = *order[i];
    if (i < named) {
      top.named.push_back(Entry{s.key, s.count - s.error, s.least});
      top.other -= s.count - s.error;
    } else {
      top.other_least = std::min(top.other_least, s.least);
    }
  }
  return top;
}

std::vector<HeavyHitters::Entry> HeavyHitters::Entries() const {
  std::vector<Entry> entries;
  entries.reserve(slots_.size());
  for (const Slot& s : slots_) entries.push_back(Entry{s.key, s.count - s.error, s.least});
  return entries;
}

}  // namespace platform::topk
