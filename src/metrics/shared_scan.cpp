#include "metrics/shared_scan.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace mailgauge::metrics {

void RunBounded(std::size_t count, const std::function<void(std::size_t)>& task) {
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::exception_ptr failure;  // the first task's that threw
  auto work = [&] {
    try {
      for (std::size_t i; (i = next.fetch_add(1)) < count;) task(i);
    } catch (...) {
      next.store(count);  // no new tasks once one failed
      std::lock_guard lock(mu);
      if (!failure) failure = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> helpers;
    std::size_t threads = std::min(count, kMaxScanThreads);
    for (std::size_t t = 1; t < threads; ++t) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // out of threads: fewer hands, same tasks
      }
    }
    work();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace mailgauge::metrics
