/*
 * Runs one source's turns until stop is requested and reports its state to a sink. Run polls an
 * eventfd, written on stop, together with the descriptor the source names. An exception from the
 * source resets it and goes to Health, whose back-off becomes the next poll timeout.
 */
#include "platform/source/source.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <exception>

#include <fmt/format.h>

#include "platform/error/sys_error.h"
#include "platform/error/unique_fd.h"

namespace platform::source {

using std::chrono::milliseconds;

void Health::Up() {
  // Reset before the early return, so a source that is already up gets it too.
  retry_ = backoff_.first;
  if (up_ == std::optional<bool>(true)) return;
  up_ = true;
  why_.clear();
  sink_.State(true, {});
}

void Health::Down(std::string why) {
  if (up_ == std::optional<bool>(false) && why == why_) return;
  up_ = false;
  why_ = std::move(why);
  sink_.State(false, why_);
}

milliseconds Health::Fail(std::string why) {
  sink_.ReadError();
  Down(std::move(why));
  // Returns the wait from before doubling: with 500 and 30000 ms, failures wait 500, 1000, 2000
  // and so on to 16000, then 30000.
  milliseconds wait = retry_;
  retry_ = std::min(retry_ * 2, backoff_.max);
  return wait;
}

void Run(Turns& turns, Health& health, std::string_view name, std::stop_token stop) {
  UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) {
    health.Fail(SysError("eventfd", std::string(name), errno).message());
    return;
  }
  // Declared after `wake`, so it is destroyed first and cannot write to a closed descriptor.
  std::stop_callback on_stop(stop, [&wake] {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake.get(), &one, sizeof one);
  });
  auto fault = [&](std::string_view what) {
    turns.Reset();
    return health.Fail(fmt::format("{}: {}", name, what));
  };
  short woken = 0;
  while (!stop.stop_requested()) {
    std::optional<milliseconds> wait;
    // poll ignores fd -1, so after a fault before Watch only stop or the timeout ends the wait.
    std::array<pollfd, 2> fds{pollfd{wake.get(), POLLIN, 0}, pollfd{-1, 0, 0}};
    try {
      if (woken != 0) turns.Woken(woken);
      wait = turns.Turn();
      fds[1] = turns.Watch(wait);
    } catch (const std::exception& e) {
      wait = fault(e.what());
    } catch (...) {
      wait = fault("unknown exception");
    }
    int timeout =
        wait ? static_cast<int>(std::min<milliseconds::rep>(wait->count(), INT32_MAX)) : -1;
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      health.Fail(SysError("poll", std::string(name), errno).message());
      return;
    }
    // Kept for the next round, where Woken runs inside the try.
    woken = fds[1].fd >= 0 ? fds[1].revents : 0;
  }
}

}  // namespace platform::source
