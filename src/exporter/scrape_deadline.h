// The time by which the scrape being gathered on this thread must be
// answered, when its scraper said so; collectors that may run long read it.
//
//   ScopedScrapeDeadline scope(std::chrono::steady_clock::now() + 9s);
//   registry.Gather();  // CurrentScrapeDeadline() is set inside
//
// Per thread: a gather runs on the thread of the request that started it.
#pragma once

#include <chrono>
#include <optional>

namespace mailgauge::exporter {

using ScrapeDeadline = std::optional<std::chrono::steady_clock::time_point>;

namespace internal {
inline thread_local ScrapeDeadline current_scrape_deadline;
}  // namespace internal

inline ScrapeDeadline CurrentScrapeDeadline() { return internal::current_scrape_deadline; }

// Sets this thread's deadline for its lifetime, then puts back the one before.
class ScopedScrapeDeadline {
 public:
  explicit ScopedScrapeDeadline(ScrapeDeadline deadline)
      : before_(internal::current_scrape_deadline) {
    internal::current_scrape_deadline = deadline;
  }
  ~ScopedScrapeDeadline() { internal::current_scrape_deadline = before_; }
  ScopedScrapeDeadline(const ScopedScrapeDeadline&) = delete;
  ScopedScrapeDeadline& operator=(const ScopedScrapeDeadline&) = delete;

 private:
  ScrapeDeadline before_;
};

}  // namespace mailgauge::exporter
