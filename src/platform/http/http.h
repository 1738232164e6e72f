// HTTP/1.1 server facility on Boost.Beast: request and reply types, handlers,
// a path router and a server with graceful shutdown.
//
//   platform::http::Router router;
//   router.Handle("/healthz", [](ResponseWriter& w, const Request&) { w.Write("ok"); });
//   platform::http::Server server("127.0.0.1:8080", router.AsHandler());
//   std::jthread t([&] { platform::Error e = server.ListenAndServe(); });
//   ...
//   server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(1));
//
// Handlers run on one thread per connection and must be thread-safe.
//
// Thread safety: `Headers`, `Request` and `ResponseRecorder` are plain values
// (thread-compatible). A `Router` is filled on one thread before serving and
// is then only read, from any number of threads. `Server` is thread-safe:
// `Shutdown` and `BoundAddress` may be called from any thread while
// `ListenAndServe` runs on another.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/http/limits.h"

struct ssl_ctx_st;

namespace platform::http {

// Header fields with case-insensitive names, in the order they were added.
// Names given to Set and Add are stored in canonical form ("content-type"
// becomes "Content-Type") when they are valid header names.
class Headers {
 public:
  // The first value for `name`, or the empty text.
  std::string_view Get(std::string_view name) const;
  // All values for `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value for `name`.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;     // as sent, e.g. "GET"
  std::string target;     // the raw request target (origin form, absolute form or "*")
  std::string path;       // the target's path, percent-decoded
  std::string raw_query;  // after "?", without it; empty when none
  Headers header;
  std::string remote_addr;  // "ip:port" of the peer ("[ip]:port" for IPv6)
};

// Collects one reply. Nothing reaches the client before the handler returns,
// so a handler can still change its mind (for example answer 500 after a
// failed encoding) as long as it has not called WriteHeader or Write.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // The first call fixes the status; later calls are ignored. A status
  // outside 100..999 throws std::invalid_argument; 1xx statuses are ignored.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body; implies WriteHeader(200) when no status is set yet.
  // Fails (and keeps nothing) when the status is 204 or 304, which carry no
  // body. For HEAD requests the server counts the body for Content-Length and
  // sends none of it.
  virtual platform::Error Write(std::string_view data) = 0;
  // Write of a body that other replies may share: a writer that keeps the
  // reply keeps `body` itself rather than a copy. The default copies it.
  virtual platform::Error WriteShared(std::shared_ptr<const std::string> body) {
    return Write(*body);
  }
  virtual bool HeaderWritten() const = 0;
};

// A ResponseWriter that keeps the reply in memory: the server collects every
// reply in one, and tests hand one to a handler and look at the result.
class ResponseRecorder : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  platform::Error Write(std::string_view data) override;
  // Keeps `body` shared when it is the whole body so far.
  platform::Error WriteShared(std::shared_ptr<const std::string> body) override;
  bool HeaderWritten() const override { return status_ != 0; }

  // The status fixed so far, 200 when none was.
  int status() const { return status_ != 0 ? status_ : 200; }
  const Headers& header() const { return header_; }
  const std::string& body() const { return shared_ ? *shared_ : body_; }
  // The body when it is one shared with other replies, else null.
  const std::shared_ptr<const std::string>& shared_body() const { return shared_; }

 private:
  platform::Error BodyAllowed();

  Headers header_;
  int status_ = 0;
  std::string body_;
  std::shared_ptr<const std::string> shared_;  // the body instead of body_ when set
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// The plain error reply: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", the status, and `message` plus a line break.
void Fail(ResponseWriter& w, std::string_view message, int status);

// Paths as clients see them: exact patterns, subtree patterns ending in "/",
// "/" as the catch-all, the most specific pattern winning; an unclean path is
// redirected (301) to its clean form with the query kept, and a subtree root
// asked for without its slash is redirected to it. Unmatched paths get 404.
//
// Filled before serving starts, read-only afterwards.
class Router {
 public:
  // Fails on an empty pattern, one not starting with "/", or a duplicate.
  platform::Error Handle(std::string pattern, Handler handler);
  void ServeHTTP(ResponseWriter& w, const Request& r) const;
  // A handler that dispatches through this router, which must outlive it.
  Handler AsHandler() const;

 private:
  // The handler of the most specific pattern matching `path`, or null.
  const Handler* Match(std::string_view path) const;
  // True when `path` is not registered but `path` + "/" is a subtree pattern.
  bool ShouldRedirectToSlash(std::string_view path) const;

  std::map<std::string, Handler, std::less<>> patterns_;  // every pattern
  std::vector<std::string> subtrees_;                     // patterns ending in "/", longest first
};

// The cleaned form of a request path: one slash between segments, "." and
// ".." resolved, a trailing slash kept.
std::string CleanPath(std::string_view path);

// Error codes of this facility.
enum class Errc {
  kServerClosed = 1,  // ListenAndServe after Shutdown
  kDeadlineExceeded,  // Shutdown ran past its deadline
};
const std::error_category& Category();
std::error_code make_error_code(Errc e);

struct ServerOptions {
  // Request line plus header fields; a larger block gets 431 and the
  // connection is closed.
  std::size_t max_header_bytes = limits::kMaxHeaderBytes;
  // Request bodies are read and discarded up to this size; a larger one gets
  // 413 and the connection is closed.
  std::size_t max_body_bytes = limits::kMaxBodyBytes;
  // Open connections at most; at the cap the connection that has waited
  // longest for a request is closed to make room. 0: the descriptor limit
  // (RLIMIT_NOFILE) less limits::kFdHeadroom.
  std::size_t max_connections = 0;
  // Bytes all connections together may hold in read buffers, parsed headers
  // and unsent replies, beyond limits::kConnectionAllowance each. A
  // connection that would pass it gets 431 (reading a header) or 503 and is
  // closed; replies stuck for limits::kStuckReply are given up first.
  std::size_t memory_budget = limits::kMemoryBudget;
  // Where the server reports what it cannot return to anyone (an exception
  // escaping a handler, a failing accept). Called from connection threads and
  // the listening thread, so it must be thread-safe. When empty, the lines go
  // to the standard line logger (standard error, date and time first).
  std::function<void(std::string_view)> error_log;
  // When set, every connection is TLS: it is called at each accept for the
  // context to handshake with, and nothing is served in the clear. The
  // handshake must end within limits::kHeaderTimeout of the accept, and the
  // connection holds limits::kTlsConnectionBytes more of the memory budget.
  // OpenSSL writes with write(2), so the process must ignore SIGPIPE.
  std::function<std::shared_ptr<ssl_ctx_st>()> tls;
};

// One thread per connection, HTTP/1.1 keep-alive, HEAD answered without body,
// deadlines and bounds from limits.h on everything a client can make it wait
// for or hold.
// Every reply carries Date, and Content-Length unless its status forbids a
// body (1xx, 204, 304). Thread-safe. Destroying it stops it at once: the
// listener and every connection are closed, and the destructor waits for
// ListenAndServe to return and for the connection threads, including
// handlers still running.
class Server {
 public:
  // `address` is "host:port"; an empty host means every interface and an
  // IPv6 host needs brackets.
  Server(std::string address, Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens and serves until Shutdown (returns an error with code
  // kServerClosed, also when Shutdown came first) or until listening fails,
  // with a text such as "listen tcp 127.0.0.1:8080: bind: address already in
  // use". Call it once.
  platform::Error ListenAndServe();

  // Stops accepting, closes idle connections and waits for requests in
  // progress until `deadline`; past it returns kDeadlineExceeded. Connections
  // still busy then are left to finish on their own.
  platform::Error Shutdown(std::chrono::steady_clock::time_point deadline);

  // The bound "host:port" once listening (useful with port 0), else empty.
  std::string BoundAddress() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http

template <>
struct std::is_error_code_enum<platform::http::Errc> : std::true_type {};
