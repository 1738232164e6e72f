/*
 * Turns the first SIGINT or SIGTERM into one call of a callback. The handler only writes to a
 * pipe, because logging and arbitrary callbacks are not async-signal-safe; HandleSignals blocks on
 * the other end and does that work as ordinary code.
 */
#include "utils/signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "platform/error/sys_error.h"
#include "platform/log/log.h"

namespace mailgauge::utils {
namespace {

// Self-pipe: the handler only writes the signal number; the watcher reads it.
std::atomic<int> g_write_fd{-1};

extern "C" void OnSignal(int signo) {
  // write may change errno, which the interrupted code may be about to read.
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signo);
  int fd = g_write_fd.load(std::memory_order_relaxed);
  // A full pipe means a signal is already pending; dropping this one is fine.
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

int Subscribe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  // Stored before the handlers are installed, so the first signal already finds the pipe.
  g_write_fd.store(fds[1], std::memory_order_relaxed);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  return fds[0];
}

}  // namespace

const char* SignalDescription(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return ::strsignal(signo);
  }
}

void HandleSignals(const std::function<void()>& exit) {
  int read_fd = Subscribe();
  if (read_fd < 0) {
    platform::log::Error(platform::SysError("signal watcher:", "pipe", errno).message());
    return;
  }
  unsigned char byte = 0;
  ssize_t n;
  // SA_RESTART covers these two signals only; another handler can still interrupt the read.
  do {
    n = ::read(read_fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) return;
  platform::log::Info(fmt::format("service received signal: {}", SignalDescription(byte)));
  // Static, so the callback completes at most once per process even if HandleSignals is called
  // again.
  static std::once_flag once;
  std::call_once(once, exit);
}

}  // namespace mailgauge::utils
