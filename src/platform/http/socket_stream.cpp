/*
 * Does socket I/O with calls that never block, leaving all waiting to poll against an absolute
 * deadline that spans every retry. Read and Write try the socket first, so bytes already there are
 * returned even past the deadline. Read gives 0 for end of stream, error and timeout alike.
 */
#include "platform/http/socket_stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/http/limits.h"

namespace platform::http {

bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Rounded up, so 0.3 ms left polls for 1 ms instead of counting as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, left > 60000 ? 60000 : static_cast<int>(left));
    if (r > 0) return true;
    // A failed poll counts as ready: the caller's next recv or send meets the error.
    if (r < 0 && errno != EINTR) return true;
  }
}

std::size_t SocketStream::Read(char* p, std::size_t n, Clock::time_point deadline) {
  for (;;) {
    const ssize_t r = ::recv(fd_, p, n, MSG_DONTWAIT);
    if (r > 0) return static_cast<std::size_t>(r);
    if (r == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
    if (!WaitFor(fd_, POLLIN, deadline)) return 0;
  }
}

bool SocketStream::Readable(Clock::time_point deadline) { return WaitFor(fd_, POLLIN, deadline); }

bool SocketStream::Write(std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      data.remove_prefix(static_cast<std::size_t>(r));
      // Each partial send restarts the server's stuck-reply clock.
      if (progress_ != nullptr) {
        progress_->store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      }
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!WaitFor(fd_, POLLOUT, deadline)) return false;
  }
  return true;
}

bool SocketStream::Drained(Clock::time_point deadline) { return WaitFor(fd_, POLLOUT, deadline); }

// Closing with unread input could reset the connection and lose the reply, so input is discarded
// first, within one deadline and a byte bound.
void SocketStream::Linger() {
  ::shutdown(fd_, SHUT_WR);
  const auto deadline = Clock::now() + limits::kLingerTime;
  std::size_t total = 0;
  char buf[4096];
  while (total < limits::kLingerBytes) {
    const std::size_t n = Read(buf, sizeof buf, deadline);
    if (n == 0) break;
    total += n;
  }
}

}  // namespace platform::http
