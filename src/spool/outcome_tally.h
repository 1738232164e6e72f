// Files counted by the outcome their heads gave, before the keys go into a
// summary: the one way the listing and the watch's tables reach the figures.
//
//   OutcomeTally tally;
//   tally.Add(outcome, 1, arrival);        // per file
//   tally.Into(names, *insight.Domains()); // once, at the end
//
// A million files to the same two domains cost one entry here, and two keys
// added to the summary. Thread-compatible.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/topk/heavy_hitters.h"
#include "spool/names.h"

namespace mailgauge::spool {

class OutcomeTally {
 public:
  using HeavyHitters = platform::topk::HeavyHitters;

  // `count` files gave `outcome`; `least` is the least value among them.
  void Add(std::uint32_t outcome, std::uint64_t count, std::int64_t least) {
    // Outcomes are interned in order from 0, so a vector stays as dense.
    if (outcome >= by_outcome_.size()) by_outcome_.resize(outcome + 1);
    Tallied& t = by_outcome_[outcome];
    t.count += count;
    t.least = std::min(t.least, least);
  }
  void Merge(const OutcomeTally& other) {
    for (std::size_t o = 0; o < other.by_outcome_.size(); ++o) {
      const Tallied& t = other.by_outcome_[o];
      if (t.count > 0) Add(static_cast<std::uint32_t>(o), t.count, t.least);
    }
  }
  // Each outcome's keys into `into`, with its files' count and least value.
  void Into(const Names& names, HeavyHitters& into) const {
    for (std::size_t o = 0; o < by_outcome_.size(); ++o) {
      const Tallied& t = by_outcome_[o];
      if (t.count == 0) continue;
      names.ForEachKey(static_cast<std::uint32_t>(o),
                       [&](std::string_view key) { into.Add(key, t.least, t.count); });
    }
  }

 private:
  struct Tallied {
    std::uint64_t count = 0;
    std::int64_t least = HeavyHitters::kNoValue;
  };
  std::vector<Tallied> by_outcome_;
};

}  // namespace mailgauge::spool
