#include "platform/http/connection.h"

#include <algorithm>
#include <condition_variable>
#include <sstream>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/http/date.h"
#include "platform/http/equal_fold.h"
#include "platform/http/limits.h"
#include "platform/http/request_parser.h"
#include "platform/http/target.h"
#include "platform/log/line_logger.h"
#include "platform/sync/mutex.h"
#include "platform/text/text.h"

namespace platform::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using beast::error_code;

std::string SanitizeValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

const char* StatusLine(int status) {
  switch (status) {
    case 413:
      return "413 Request Entity Too Large";
    case 431:
      return "431 Request Header Fields Too Large";
    case 503:
      return "503 Service Unavailable";
    default:
      return "400 Bad Request";
  }
}

// The reply the server writes itself when a request cannot be served.
void WriteProtocolError(ByteStream& stream, int status) {
  const std::string_view text = StatusLine(status);
  std::string msg = "HTTP/1.1 ";
  msg += text;
  msg += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ";
  msg += std::to_string(text.size());
  msg += "\r\n\r\n";
  msg += text;
  (void)stream.Write(msg, Clock::now() + limits::kWriteTimeout);
}

bool IsParseError(const error_code& ec) {
  return ec.category() == make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::need_more && ec != bhttp::error::need_buffer;
}

enum class Read {
  kOk,
  kClosed,   // the peer went away or ran out of time: close without a word
  kRefused,  // answer `status` and close
};

struct ReadResult {
  Read outcome = Read::kOk;
  int status = 0;
};

ReadResult Refused(int status) { return {Read::kRefused, status}; }

// Turns for the reads of requests that have outgrown one read, which no
// scrape's does. With each thread of such a flood taking one turn per read,
// only limits::kOversizedReaders of them are runnable at once, and a fresh
// scrape's thread is not scheduled behind hundreds of them.
class Turns {
 public:
  // False when `deadline` passed first.
  bool Take(Clock::time_point deadline) {
    platform::sync::MutexLock lock(mu_);
    while (free_ == 0) {
      if (!lock.WaitUntil(freed_, deadline) && free_ == 0) return false;
    }
    --free_;
    return true;
  }
  void Give() {
    {
      platform::sync::MutexLock lock(mu_);
      ++free_;
    }
    freed_.notify_one();
  }

 private:
  platform::sync::Mutex mu_;
  std::condition_variable freed_;
  std::size_t free_ GUARDED_BY(mu_) = limits::kOversizedReaders;
};

Turns& OversizedTurns() {
  static Turns turns;
  return turns;
}

// A turn held for one read and the parse of what it read.
class Turn {
 public:
  Turn() = default;
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() { Give(); }
  bool Take(Clock::time_point deadline) { return held_ = OversizedTurns().Take(deadline); }
  void Give() {
    if (held_) OversizedTurns().Give();
    held_ = false;
  }

 private:
  bool held_ = false;
};

// Feeds the parser from the buffer and the stream until `done` holds. In a
// chunked body (`in_body`), bytes the parser holds back wait for the end of a
// chunk line or of the trailers: they are bounded by kMaxChunkMetaBytes. A
// buffer that must grow draws on the memory budget first (with `held` bytes
// of the request beside it).
template <class Done>
ReadResult Parse(ByteStream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                 ConnectionState& state, std::size_t held, Clock::time_point deadline, bool in_body,
                 Done done) {
  Turn turn;
  for (;;) {
    if (buffer.size() > 0) {
      error_code ec;
      const std::size_t n = parser.put(buffer.data(), ec);
      buffer.consume(n);
      if (parser.refusal() != 0) return Refused(parser.refusal());
      if (ec == bhttp::error::header_limit) return Refused(431);
      if (ec && ec != bhttp::error::need_more) {
        return IsParseError(ec) ? Refused(400) : ReadResult{Read::kClosed};
      }
      if (done()) return {};
      if (!ec && n > 0) continue;  // more to parse in what is buffered
      if (in_body && parser.chunked() && buffer.size() > limits::kMaxChunkMetaBytes) {
        return Refused(413);
      }
    } else if (done()) {
      return {};
    }
    turn.Give();
    const std::size_t room = buffer.max_size() - buffer.size();
    if (room == 0) return Refused(in_body ? 413 : 431);
    const std::size_t want = std::min(room, limits::kReadChunk);
    const std::size_t len = buffer.size();
    // The wait for bytes takes no turn: a client that stops sending would
    // keep it from the others.
    if (len >= limits::kReadChunk && (!stream.Readable(deadline) || !turn.Take(deadline))) {
      return {Read::kClosed, 0};
    }
    if (want > buffer.capacity() - len) {
      // The size flat_buffer::prepare will allocate.
      const std::size_t grown = std::min(buffer.max_size(), std::max(2 * len, len + want));
      if (!state.Hold(grown + held, /*wait=*/false)) return Refused(in_body ? 503 : 431);
    }
    const auto space = buffer.prepare(want);
    const std::size_t n = stream.Read(static_cast<char*>(space.data()), space.size(), deadline);
    if (n == 0) return {Read::kClosed, 0};
    buffer.commit(n);
  }
}

// Writes the handler's reply; false when the stream failed or the reply was
// not out by `deadline`.
bool WriteReply(ByteStream& stream, const Request& req, const ResponseRecorder& w, unsigned version,
                bool keep, Clock::time_point deadline) {
  const int status = w.status();
  // Beast stores field offsets in 16 bits, so this is the most a reply
  // field can hold; a longer one (a redirect to a huge path) is refused.
  constexpr std::size_t kMaxReplyField = 65535 - 2;
  for (const auto& [name, value] : w.header().All()) {
    if (name.size() > kMaxReplyField || value.size() > kMaxReplyField) {
      WriteProtocolError(stream, 431);
      return false;
    }
  }
  bhttp::response<bhttp::empty_body> res;
  res.version(version >= 11 ? 11 : 10);
  res.result(static_cast<unsigned>(status));
  if (bhttp::obsolete_reason(res.result()) == "<unknown-status>") {
    res.reason("status code " + std::to_string(status));
  }
  for (const auto& [name, value] : w.header().All()) {
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
        EqualFold(name, "Connection") || !platform::text::IsToken(name)) {
      continue;
    }
    res.insert(name, SanitizeValue(value));
  }
  if (!w.header().Has("Date")) res.set(bhttp::field::date, HttpDate());
  const bool body_allowed = status >= 200 && status != 204 && status != 304;
  bool send_body = false;
  if (body_allowed) {
    std::string length = std::to_string(w.body().size());
    if (req.method == "HEAD") {
      // A HEAD handler may announce the length without writing the body.
      std::string_view announced = w.header().Get("Content-Length");
      if (w.body().empty() && !announced.empty()) length = std::string(announced);
    } else {
      send_body = true;
    }
    res.set(bhttp::field::content_length, length);
  }
  res.keep_alive(keep);
  std::ostringstream os;
  os << res.base();
  std::string head = std::move(os).str();
  if (!send_body) return stream.Write(head, deadline);
  if (w.body().size() <= limits::kReadChunk) return stream.Write(head + w.body(), deadline);
  return stream.Write(head, deadline) && stream.Write(w.body(), deadline);
}

}  // namespace

void ServeConnection(ByteStream& stream, const Handler& handler, const ServerOptions& options,
                     const std::string& remote, ConnectionState& state,
                     Clock::time_point accepted) {
  beast::flat_buffer buffer(options.max_header_bytes + limits::kReadChunk);
  bool linger = false;
  bool first = true;
  Clock::time_point reply_end = accepted;
  for (;;) {
    // A new connection has kHeaderTimeout from its start for its first
    // header; a kept-alive one waits up to kIdleTimeout for the first byte of
    // the next, which then has kHeaderTimeout.
    Clock::time_point header_deadline = accepted + limits::kHeaderTimeout;
    if (buffer.size() == 0) {
      const auto wait_until = first ? header_deadline : reply_end + limits::kIdleTimeout;
      const auto space = buffer.prepare(limits::kReadChunk);
      const std::size_t n = stream.Read(static_cast<char*>(space.data()), space.size(), wait_until);
      if (n == 0) break;
      buffer.commit(n);
      if (!first) header_deadline = Clock::now() + limits::kHeaderTimeout;
    } else if (!first) {
      header_deadline = reply_end + limits::kHeaderTimeout;  // pipelined
    }
    if (!state.RequestStarted()) break;
    first = false;

    RequestParser parser(options.max_header_bytes, options.max_body_bytes);
    ReadResult r = Parse(stream, buffer, parser, state, 0, header_deadline, /*in_body=*/false,
                         [&] { return parser.is_header_done(); });
    Request& req = parser.request();
    if (r.outcome == Read::kOk) {
      // The header block is parsed: what is left in the buffer is at most
      // the start of a body or of the next request.
      if (buffer.capacity() > limits::kKeepReadBuffer && buffer.size() <= limits::kReadChunk) {
        buffer.shrink_to_fit();
      }
      if (!state.Hold(buffer.capacity() + parser.request_bytes(), /*wait=*/false)) {
        r = Refused(431);
      }
    }
    if (r.outcome == Read::kOk && (!ParseTarget(req.method, req.target, &req) ||
                                   (req.target == "*" && req.method != "OPTIONS"))) {
      r = Refused(400);
    }
    if (r.outcome == Read::kOk && !parser.is_done()) {
      if (parser.version() >= 11 && EqualFold(req.header.Get("Expect"), "100-continue")) {
        if (!stream.Write("HTTP/1.1 100 Continue\r\n\r\n", Clock::now() + limits::kWriteTimeout)) {
          break;
        }
      }
      parser.eager(true);
      r = Parse(stream, buffer, parser, state, parser.request_bytes(),
                Clock::now() + limits::kBodyTimeout, /*in_body=*/true,
                [&] { return parser.is_done(); });
    }
    if (r.outcome == Read::kClosed) break;
    if (r.outcome == Read::kRefused) {
      WriteProtocolError(stream, r.status);
      linger = true;
      break;
    }
    req.remote_addr = remote;
    const unsigned version = parser.version();
    state.Handling();

    ResponseRecorder w;
    bool failed = false;
    if (req.target == "*") {
      w.Header().Set("Content-Length", "0");
      w.WriteHeader(200);
    } else {
      try {
        handler(w, req);
      } catch (const std::exception& e) {
        failed = true;
        LogServerError(options, "http: panic serving " + remote + ": " + e.what());
      } catch (...) {
        failed = true;
        LogServerError(options, "http: panic serving " + remote + ": unknown exception");
      }
    }
    if (failed) {
      w = ResponseRecorder();
      Fail(w, "Internal Server Error", 500);
    }

    std::size_t reply_bytes = w.shared_body() ? 0 : w.body().size();
    for (const auto& [name, value] : w.header().All()) {
      reply_bytes += name.size() + value.size() + limits::kFieldOverheadBytes;
    }
    if (!state.Hold(buffer.capacity() + parser.request_bytes() + reply_bytes, /*wait=*/true,
                    w.shared_body())) {
      w = ResponseRecorder();  // gives the reply's memory back before the wait for the client
      WriteProtocolError(stream, 503);
      linger = true;
      break;
    }

    const bool keep = parser.keep_alive() && !failed &&
                      !EqualFold(w.header().Get("Connection"), "close") && !state.Stopping();
    state.Writing();
    const auto reply_deadline = Clock::now() + limits::kWriteTimeout;
    if (!WriteReply(stream, req, w, version, keep, reply_deadline) || !keep) break;
    // A pipelined request is read only once the client has taken this reply:
    // one that does not read makes no more work, and its connection counts
    // as stuck meanwhile.
    if (buffer.size() > 0 && !stream.Drained(reply_deadline)) break;
    reply_end = Clock::now();
    if (buffer.size() == 0 && buffer.capacity() > limits::kKeepReadBuffer) buffer.shrink_to_fit();
    (void)state.Hold(buffer.capacity(), /*wait=*/false);
    if (!state.Idle()) break;
  }
  if (linger) {
    // Nothing more is read into the buffer: its memory goes back now.
    buffer = beast::flat_buffer();
    (void)state.Hold(0, /*wait=*/false);
    stream.Linger();
  }
}

void LogServerError(const ServerOptions& options, const std::string& line) {
  if (options.error_log) {
    options.error_log(line);
  } else {
    platform::log::PrintLine(line);
  }
}

}  // namespace platform::http
