// A TLS connection over an accepted socket, as a ByteStream: the handshake
// and every read and write keep the deadlines a plain socket keeps.
//
//   TlsStream stream(fd, ctx.get());
//   if (stream.Handshake(accepted + limits::kHeaderTimeout)) ServeConnection(stream, ...);
//
// Not thread-safe, except that another thread may ::shutdown() the socket to
// wake it, as with SocketStream.
#pragma once

#include <atomic>
#include <cstddef>
#include <string_view>

#include "platform/http/socket_stream.h"

struct ssl_ctx_st;
struct ssl_st;

namespace platform::http {

class TlsStream : public ByteStream {
 public:
  // Makes `fd` non-blocking; it does not own it. `progress` as SocketStream.
  TlsStream(int fd, ssl_ctx_st* ctx, std::atomic<Clock::rep>* progress = nullptr);
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // False when the peer failed the handshake, went away or ran past
  // `deadline`.
  bool Handshake(Clock::time_point deadline);

  std::size_t Read(char* p, std::size_t n, Clock::time_point deadline) override;
  bool Readable(Clock::time_point deadline) override;
  bool Write(std::string_view data, Clock::time_point deadline) override;
  bool Drained(Clock::time_point deadline) override;
  void Linger() override;

 private:
  // Waits for what OpenSSL asked for after `result`; false on an error or
  // past `deadline`.
  bool Wait(int result, Clock::time_point deadline);

  int fd_;
  ssl_st* ssl_;
  SocketStream socket_;
  std::atomic<Clock::rep>* progress_;
  bool failed_ = false;  // no close_notify after a fatal error
};

}  // namespace platform::http
