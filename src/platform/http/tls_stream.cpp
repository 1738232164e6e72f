/*
 * Runs the server side of TLS over a non-blocking socket, turning each OpenSSL call that cannot go
 * on into a poll with a deadline. Handshake, Read and Write share one loop: try the call, give its
 * result to Wait, and try again while Wait returns true. Handshake must succeed before Read or
 * Write, which use ssl_ without a null test.
 */
#include "platform/http/tls_stream.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <climits>

namespace platform::http {

TlsStream::TlsStream(int fd, ssl_ctx_st* ctx, std::atomic<Clock::rep>* progress)
    : fd_(fd), ssl_(SSL_new(ctx)), socket_(fd), progress_(progress) {
  const int flags = ::fcntl(fd, F_GETFL);
  // On a blocking socket OpenSSL would wait inside its own read or write, where no deadline
  // reaches it.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (ssl_ != nullptr && SSL_set_fd(ssl_, fd) != 1) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  ERR_clear_error();
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

bool TlsStream::Wait(int result, Clock::time_point deadline) {
  // Asked before the queue is cleared, because SSL_get_error looks at the queue too.
  const int e = SSL_get_error(ssl_, result);
  // OpenSSL's error queue is per thread; what is left would be blamed on the
  // next connection this thread serves.
  ERR_clear_error();
  if (e == SSL_ERROR_WANT_READ) return WaitFor(fd_, POLLIN, deadline);
  if (e == SSL_ERROR_WANT_WRITE) return WaitFor(fd_, POLLOUT, deadline);
  // A time-out or the peer's close_notify also ends in false but leaves failed_ unset, so Linger
  // still sends ours.
  if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_SSL) failed_ = true;
  return false;
}

bool TlsStream::Handshake(Clock::time_point deadline) {
  if (ssl_ == nullptr) return false;
  for (;;) {
    const int r = SSL_accept(ssl_);
    if (r == 1) return true;
    if (!Wait(r, deadline)) return false;
  }
}

std::size_t TlsStream::Read(char* p, std::size_t n, Clock::time_point deadline) {
  const int want = static_cast<int>(std::min<std::size_t>(n, INT_MAX));
  for (;;) {
    const int r = SSL_read(ssl_, p, want);
    if (r > 0) return static_cast<std::size_t>(r);
    if (!Wait(r, deadline)) return 0;
  }
}

bool TlsStream::Readable(Clock::time_point deadline) {
  // Bytes OpenSSL has already taken off the socket do not show in poll, so its buffer is asked
  // first.
  return SSL_has_pending(ssl_) == 1 || WaitFor(fd_, POLLIN, deadline);
}

bool TlsStream::Write(std::string_view data, Clock::time_point deadline) {
  // After a wait OpenSSL expects the same write again, so data moves on only once bytes were
  // taken.
  while (!data.empty()) {
    const int r =
        SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX)));
    if (r > 0) {
      data.remove_prefix(static_cast<std::size_t>(r));
      if (progress_ != nullptr) {
        progress_->store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      }
      continue;
    }
    if (!Wait(r, deadline)) return false;
  }
  return true;
}

bool TlsStream::Drained(Clock::time_point deadline) { return WaitFor(fd_, POLLOUT, deadline); }

void TlsStream::Linger() {
  // One try at close_notify: a peer that does not read it loses nothing.
  if (!failed_) {
    (void)SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  socket_.Linger();
}

}  // namespace platform::http
