/*
 * Turns lists of strings into small ids in two steps: each string gets an id, then the list's
 * string ids, joined as bytes, are looked up for an outcome id. Intern() charges new text through
 * Take() before storing it, and ForEachKey() walks an outcome back to its text. Clear() returns
 * the whole charge; ids given out before it mean nothing afterwards and may come back for other
 * lists.
 */
#include "spool/names.h"

#include <cstring>

namespace mailgauge::spool {
namespace {

// What a string or an outcome costs beyond its bytes, in the maps and lists.
constexpr std::int64_t kOverhead = 64;

}  // namespace

bool Names::Take(std::int64_t bytes) {
  // Tested before the budget, so a refusal here takes nothing from it.
  if (bytes_ + bytes > kMaxBytes) {
    full_ = true;
    return false;
  }
  if (!budget_.Take(bytes)) return false;
  bytes_ += bytes;
  return true;
}

std::uint32_t Names::Intern(std::span<const std::string_view> keys) {
  platform::sync::MutexLock lock(mu_);
  std::string ids;
  ids.reserve(keys.size() * sizeof(std::uint32_t));
  for (std::string_view key : keys) {
    auto it = string_ids_.find(key);
    if (it == string_ids_.end()) {
      // A refusal partway keeps the strings already added, still charged, for later lists.
      if (!Take(static_cast<std::int64_t>(key.size()) + kOverhead)) return kNoOutcome;
      const std::string& kept = strings_.emplace_back(key);
      // The map's key views the kept copy, not the caller's text.
      it = string_ids_.emplace(kept, static_cast<std::uint32_t>(strings_.size() - 1)).first;
    }
    char bytes[sizeof(std::uint32_t)];
    std::memcpy(bytes, &it->second, sizeof bytes);
    ids.append(bytes, sizeof bytes);
  }
  if (auto it = outcome_ids_.find(ids); it != outcome_ids_.end()) return it->second;
  // The last id given is 0xFFFFFD, so kNoOutcome stays free.
  if (outcome_ids_.size() + 1 >= kNoOutcome) {
    full_ = true;
    return kNoOutcome;
  }
  // Charged twice, for outcome_keys_ and the map's key: two strings cost 2 * 8 + 64 = 80 bytes.
  if (!Take(2 * static_cast<std::int64_t>(ids.size()) + kOverhead)) return kNoOutcome;
  if (outcome_at_.empty()) outcome_at_.push_back(0);
  // After [a, b] and then [b], outcome_keys_ is {0, 1, 1} and outcome_at_ {0, 2, 3}; [b] has id 1.
  auto id = static_cast<std::uint32_t>(outcome_at_.size() - 1);
  for (std::size_t i = 0; i < ids.size(); i += sizeof(std::uint32_t)) {
    std::uint32_t k = 0;
    std::memcpy(&k, ids.data() + i, sizeof k);
    outcome_keys_.push_back(k);
  }
  outcome_at_.push_back(static_cast<std::uint32_t>(outcome_keys_.size()));
  outcome_ids_.emplace(std::move(ids), id);
  return id;
}

void Names::ForEachKey(std::uint32_t outcome,
                       const std::function<void(std::string_view)>& key) const {
  platform::sync::MutexLock lock(mu_);
  if (outcome + 1 >= outcome_at_.size()) return;
  for (std::uint32_t i = outcome_at_[outcome]; i < outcome_at_[outcome + 1]; ++i) {
    // Runs with mu_ held.
    key(strings_[outcome_keys_[i]]);
  }
}

bool Names::Full() const {
  platform::sync::MutexLock lock(mu_);
  return full_;
}

std::int64_t Names::Bytes() const {
  platform::sync::MutexLock lock(mu_);
  return bytes_;
}

void Names::Clear() {
  platform::sync::MutexLock lock(mu_);
  budget_.Give(bytes_);
  bytes_ = 0;
  full_ = false;
  // Swapped, not assigned {}, which would keep the memory.
  decltype(strings_)().swap(strings_);
  decltype(string_ids_)().swap(string_ids_);
  decltype(outcome_keys_)().swap(outcome_keys_);
  decltype(outcome_at_)().swap(outcome_at_);
  decltype(outcome_ids_)().swap(outcome_ids_);
}

}  // namespace mailgauge::spool
