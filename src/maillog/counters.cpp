#include "maillog/counters.h"

namespace mailgauge::maillog {
namespace {

void Add(std::map<std::string, std::uint64_t, std::less<>>& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) it = m.emplace(std::string(key), 0).first;
  ++it->second;
}

}  // namespace

void Counters::CountLine(std::string_view service, bool recognised) {
  std::lock_guard lock(mu_);
  Add(lines_, service);
  if (!recognised) Add(unrecognised_, service);
}

std::map<std::string, std::uint64_t> Counters::Lines() const {
  std::lock_guard lock(mu_);
  return {lines_.begin(), lines_.end()};
}

std::map<std::string, std::uint64_t> Counters::Unrecognised() const {
  std::lock_guard lock(mu_);
  return {unrecognised_.begin(), unrecognised_.end()};
}

}  // namespace mailgauge::maillog
