// The byte transport of one connection: reads with a deadline, writes that
// give up when the peer stops reading, and a lingering close. The server uses
// SocketStream; tests and the fuzz target can feed a connection from memory.
//
// Not thread-safe, except that another thread may ::shutdown() the socket of
// a SocketStream to wake it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string_view>

namespace platform::http {

using Clock = std::chrono::steady_clock;

// Waits for poll `events` on `fd` until `deadline`; false on time-out. Errors
// and hang-ups count as ready: the next recv or send reports them.
bool WaitFor(int fd, short events, Clock::time_point deadline);

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at most `n` bytes, waiting no later than `deadline`. 0 means the
  // stream ended, failed or timed out: the connection is over.
  virtual std::size_t Read(char* p, std::size_t n, Clock::time_point deadline) = 0;
  // Waits until Read would not wait; false when `deadline` passed first.
  virtual bool Readable(Clock::time_point /*deadline*/) { return true; }
  // Writes all of `data`; false when the peer failed or `deadline` passed.
  virtual bool Write(std::string_view data, Clock::time_point deadline) = 0;
  // Waits until the peer has taken all but limits::kUnsentLowWater of what
  // was written; false when `deadline` passed first.
  virtual bool Drained(Clock::time_point deadline) = 0;
  // Stops writing and drops what the peer still sends for a moment, so that
  // the close that follows does not reset a reply the peer has not read.
  virtual void Linger() = 0;
};

// A connected blocking or non-blocking socket; it does not own `fd`. Sends
// use MSG_NOSIGNAL: a peer that went away is an error, not SIGPIPE. Drained
// relies on TCP_NOTSENT_LOWAT being set on the socket.
class SocketStream : public ByteStream {
 public:
  // `progress`, when given, gets the time of each send that took bytes.
  explicit SocketStream(int fd, std::atomic<Clock::rep>* progress = nullptr)
      : fd_(fd), progress_(progress) {}
  std::size_t Read(char* p, std::size_t n, Clock::time_point deadline) override;
  bool Readable(Clock::time_point deadline) override;
  bool Write(std::string_view data, Clock::time_point deadline) override;
  bool Drained(Clock::time_point deadline) override;
  void Linger() override;

 private:
  int fd_;
  std::atomic<Clock::rep>* progress_;
};

}  // namespace platform::http
