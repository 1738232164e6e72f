// The mail-log counters that the parser's events feed and the collector reads.
// Thread-safe: one writer, any number of readers.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace mailgauge::maillog {

class Counters {
 public:
  void CountLine(std::string_view service, bool recognised);
  void SetSourceUp(bool up) { source_up_.store(up, std::memory_order_relaxed); }
  void CountReadError() { read_errors_.fetch_add(1, std::memory_order_relaxed); }

  std::map<std::string, std::uint64_t> Lines() const;
  std::map<std::string, std::uint64_t> Unrecognised() const;
  bool SourceUp() const { return source_up_.load(std::memory_order_relaxed); }
  std::uint64_t ReadErrors() const { return read_errors_.load(std::memory_order_relaxed); }

 private:
  mutable std::mutex mu_;  // guards lines_ and unrecognised_
  std::map<std::string, std::uint64_t, std::less<>> lines_;
  std::map<std::string, std::uint64_t, std::less<>> unrecognised_;
  std::atomic<bool> source_up_{false};
  std::atomic<std::uint64_t> read_errors_{0};
};

}  // namespace mailgauge::maillog
