#include "metrics/shared_scan.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace mailgauge::metrics {

void RunBounded(std::size_t count, const std::function<void(std::size_t)>& task) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) task(i);
  };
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

}  // namespace mailgauge::metrics
