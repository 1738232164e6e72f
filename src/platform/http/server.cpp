// The HTTP/1.1 server: a listening loop on its caller's thread, one thread per
// connection reading requests with the Beast parser, keep-alive, limits on the
// header block and the body, and graceful shutdown.
//
// Shared state lives in Impl and is guarded by Impl::mu: the connection list,
// each connection's idle/closing flags, the shutdown flag and the bound
// address. The lock is never held across socket I/O or a handler call. A
// connection's descriptor is closed only by its own thread, after it has left
// the list under the lock, so Shutdown never touches a reused descriptor.
#include "platform/http/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>

#include "platform/error/errno_text.h"
#include "platform/log/line_logger.h"

namespace platform::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using beast::error_code;

constexpr std::size_t kReadChunk = 16 * 1024;
// After an error reply the server stops writing and reads what the client
// still sends for a short while, so that closing does not reset the
// connection before the client has read the reply.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 64u << 20;

// ---- small helpers ----

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// "Mon, 02 Jan 2006 15:04:05 GMT", independent of the locale.
std::string HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

// "ip:port", "[ip6]:port"; an IPv4-mapped IPv6 address prints as IPv4.
std::string FormatAddr(const sockaddr_storage& ss) {
  char ip[INET6_ADDRSTRLEN + 1] = {};
  if (ss.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &sin.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(sin.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
    const std::string port = std::to_string(ntohs(sin6.sin6_port));
    if (IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr)) {
      inet_ntop(AF_INET, &sin6.sin6_addr.s6_addr[12], ip, sizeof ip);
      return std::string(ip) + ":" + port;
    }
    inet_ntop(AF_INET6, &sin6.sin6_addr, ip, sizeof ip);
    std::string host = ip;
    if (sin6.sin6_scope_id != 0) {
      char name[IF_NAMESIZE + 1] = {};
      if (if_indextoname(sin6.sin6_scope_id, name) != nullptr) {
        host += std::string("%") + name;
      } else {
        host += "%" + std::to_string(sin6.sin6_scope_id);
      }
    }
    return "[" + host + "]:" + port;
  }
  return "";
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Stops writing, then reads and drops what the peer still sends, for a short
// time and a bounded amount, before the caller closes the descriptor.
void LingerClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + kLingerTime;
  std::size_t total = 0;
  char buf[kReadChunk];
  while (total < kLingerBytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
}

// The reply the server writes itself when a request cannot be read.
void WriteProtocolError(int fd, std::string_view status) {
  std::string msg = "HTTP/1.1 ";
  msg += status;
  msg += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ";
  msg += std::to_string(status.size());
  msg += "\r\n\r\n";
  msg += status;
  SendAll(fd, msg);
}

// A blocking socket descriptor as a Beast SyncReadStream / SyncWriteStream.
// Writes use MSG_NOSIGNAL: a peer that went away gives an error, not SIGPIPE.
class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      for (;;) {
        const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) {
          ec = net::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
    }
    return 0;
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
    ec = {};
    iovec iov[64];
    std::size_t count = 0;
    for (auto it = net::buffer_sequence_begin(buffers);
         it != net::buffer_sequence_end(buffers) && count < std::size(iov); ++it) {
      net::const_buffer b = *it;
      if (b.size() == 0) continue;
      iov[count].iov_base = const_cast<void*>(b.data());
      iov[count].iov_len = b.size();
      ++count;
    }
    if (count == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    for (;;) {
      const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
  }

 private:
  int fd_;
};
static_assert(beast::is_sync_read_stream<FdStream>::value);
static_assert(beast::is_sync_write_stream<FdStream>::value);

// A request body that is counted and dropped; more than `limit` bytes is an
// error (body_limit), which the server answers by closing after the reply.
struct DiscardBody {
  struct value_type {
    std::uint64_t limit = 0;
    std::uint64_t size = 0;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      const std::size_t n = net::buffer_size(buffers);
      body_.size += n;
      if (body_.size > body_.limit) {
        ec = bhttp::error::body_limit;
        return 0;
      }
      ec = {};
      return n;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

bool IsHttpParseError(const error_code& ec) {
  return ec.category() == make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::need_more && ec != bhttp::error::need_buffer;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a path; false on a malformed escape.
bool Unescape(std::string_view in, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    const int hi = HexValue(in[i + 1]);
    const int lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// Fills path and raw_query from the target: origin form "/p?q", absolute form
// "scheme://host/p?q", "*", or (for CONNECT) an authority. False when the
// target is not a request URI.
bool ParseTarget(std::string_view method, std::string_view target, Request* req) {
  if (target == "*") {
    req->path = "*";
    return true;
  }
  if (method == "CONNECT" && (target.empty() || target.front() != '/')) {
    req->path.clear();
    return true;
  }
  std::string_view rest = target;
  if (rest.empty()) return false;
  if (rest.front() != '/') {
    // absolute form: scheme ":" ["//" authority] path
    std::size_t i = 0;
    if (!((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z'))) return false;
    while (i < rest.size() && rest[i] != ':') {
      const char c = rest[i];
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '+' || c == '-' || c == '.';
      if (!ok) return false;
      ++i;
    }
    if (i == rest.size()) return false;
    rest.remove_prefix(i + 1);
    if (rest.substr(0, 2) == "//") {
      rest.remove_prefix(2);
      const std::size_t end = rest.find_first_of("/?");
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    } else if (rest.empty() || rest.front() != '/') {
      // opaque form: no path
      const std::size_t q = rest.find('?');
      req->path.clear();
      req->raw_query = q == std::string_view::npos ? "" : std::string(rest.substr(q + 1));
      return true;
    }
  }
  const std::size_t q = rest.find('?');
  std::string_view raw_path = rest.substr(0, q);
  if (q != std::string_view::npos) req->raw_query = std::string(rest.substr(q + 1));
  return Unescape(raw_path, &req->path);
}

bool IsValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string SanitizeValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// ---- listening ----

struct ListenResult {
  int fd = -1;
  std::string bound;
  platform::Error error;
};

// Splits "host:port" the usual way: the port after the last colon, an IPv6
// host in brackets. `why` gets the reason on failure.
bool SplitHostPort(std::string_view hostport, std::string* host, std::string* port,
                   std::string* why) {
  const std::size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) {
    *why = "missing port in address";
    return false;
  }
  std::size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) {
      *why = "missing ']' in address";
      return false;
    }
    if (end + 1 == hostport.size()) {
      *why = "missing port in address";
      return false;
    }
    if (end + 1 != i) {
      *why = hostport[end + 1] == ':' ? "too many colons in address" : "missing port in address";
      return false;
    }
    *host = std::string(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    *host = std::string(hostport.substr(0, i));
    if (host->find(':') != std::string::npos) {
      *why = "too many colons in address";
      return false;
    }
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    *why = "unexpected '[' in address";
    return false;
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    *why = "unexpected ']' in address";
    return false;
  }
  *port = std::string(hostport.substr(i + 1));
  return true;
}

ListenResult ListenFailure(std::string text, int errnum = 0) {
  ListenResult r;
  r.error = errnum != 0 ? platform::Error::FromErrno(std::move(text), errnum)
                        : platform::Error(std::move(text));
  return r;
}

ListenResult Listen(const std::string& address) {
  std::string host, port, why;
  if (!SplitHostPort(address, &host, &port, &why)) {
    return ListenFailure("listen tcp: address " + address + ": " + why);
  }

  // The port: decimal, or a service name.
  int portnum = 0;
  if (!port.empty()) {
    const bool digits =
        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      long v = 0;
      for (char c : port) {
        v = v * 10 + (c - '0');
        if (v > 0xFFFF) break;
      }
      if (v > 0xFFFF) {
        return ListenFailure("listen tcp: address " + port + ": invalid port");
      }
      portnum = static_cast<int>(v);
    } else {
      servent se{};
      servent* found = nullptr;
      char buf[1024];
      if (getservbyname_r(port.c_str(), "tcp", &se, buf, sizeof buf, &found) == 0 &&
          found != nullptr) {
        portnum = ntohs(static_cast<std::uint16_t>(found->s_port));
      } else if (port == "http") {
        portnum = 80;
      } else if (port == "https") {
        portnum = 443;
      } else {
        return ListenFailure("listen tcp: lookup tcp/" + port + ": unknown port");
      }
    }
  }

  // The address: every interface, an IP literal or a resolved name (IPv4
  // preferred, as listeners usually do).
  sockaddr_storage ss{};
  socklen_t sslen = 0;
  std::string shown;  // the address as errors show it
  bool any = host.empty();
  if (any) {
    auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = in6addr_any;
    sin6.sin6_port = htons(static_cast<std::uint16_t>(portnum));
    sslen = sizeof(sockaddr_in6);
    shown = ":" + std::to_string(portnum);
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      hints.ai_flags = 0;
      rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
      if (rc != 0) {
        std::string reason = (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL)
                                 ? "no such host"
                                 : gai_strerror(rc);
        return ListenFailure("listen tcp: lookup " + host + ": " + reason);
      }
    }
    const addrinfo* pick = nullptr;
    for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
      if (a->ai_family == AF_INET) {
        pick = a;
        break;
      }
      if (pick == nullptr && a->ai_family == AF_INET6) pick = a;
    }
    if (pick == nullptr) {
      freeaddrinfo(res);
      return ListenFailure("listen tcp: lookup " + host + ": no suitable address");
    }
    std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
    sslen = pick->ai_addrlen;
    freeaddrinfo(res);
    if (ss.ss_family == AF_INET) {
      reinterpret_cast<sockaddr_in&>(ss).sin_port = htons(static_cast<std::uint16_t>(portnum));
    } else {
      reinterpret_cast<sockaddr_in6&>(ss).sin6_port = htons(static_cast<std::uint16_t>(portnum));
    }
    shown = FormatAddr(ss);
  }

  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 && any && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    // No IPv6 on this host: every IPv4 interface then.
    ss = {};
    auto& sin = reinterpret_cast<sockaddr_in&>(ss);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    sin.sin_port = htons(static_cast<std::uint16_t>(portnum));
    sslen = sizeof(sockaddr_in);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  if (fd < 0) {
    const int e = errno;
    return ListenFailure("listen tcp " + shown + ": socket: " + platform::ErrnoText(e), e);
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (any && ss.ss_family == AF_INET6) {
    const int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), sslen) != 0) {
    int e = errno;
    if (any && ss.ss_family == AF_INET6 && (e == EADDRNOTAVAIL || e == EAFNOSUPPORT)) {
      // IPv6 switched off: every IPv4 interface then.
      ::close(fd);
      ss = {};
      auto& sin = reinterpret_cast<sockaddr_in&>(ss);
      sin.sin_family = AF_INET;
      sin.sin_addr.s_addr = htonl(INADDR_ANY);
      sin.sin_port = htons(static_cast<std::uint16_t>(portnum));
      sslen = sizeof(sockaddr_in);
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd >= 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), sslen) == 0)
          e = 0;
        else
          e = errno;
      } else {
        e = errno;
      }
    }
    if (e != 0) {
      if (fd >= 0) ::close(fd);
      return ListenFailure("listen tcp " + shown + ": bind: " + platform::ErrnoText(e), e);
    }
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    const int e = errno;
    ::close(fd);
    return ListenFailure("listen tcp " + shown + ": listen: " + platform::ErrnoText(e), e);
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ListenResult r;
  r.fd = fd;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    r.bound = FormatAddr(local);
  } else {
    r.bound = shown;
  }
  return r;
}

// Accept failures that end the listening loop; every other one is waited out.
bool IsFatalAcceptError(int e) {
  return e == EBADF || e == EINVAL || e == ENOTSOCK || e == EOPNOTSUPP || e == EFAULT;
}

}  // namespace

// ---- Server ----

struct Server::Impl {
  struct Conn {
    int fd = -1;
    std::string remote;
    // Guarded by Impl::mu.
    bool idle = true;      // waiting for the first byte of its next request
    bool closing = false;  // Shutdown has shut its socket
    std::jthread thread;
    std::list<std::shared_ptr<Conn>>::iterator self;
  };

  Impl(std::string a, Handler h, ServerOptions o)
      : address(std::move(a)), handler(std::move(h)), options(std::move(o)) {
    if (address.empty()) address = ":80";
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    reap_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }

  ~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
    if (reap_fd >= 0) ::close(reap_fd);
  }

  void LogError(const std::string& line) const {
    if (options.error_log) {
      options.error_log(line);
    } else {
      platform::log::PrintLine(line);
    }
  }

  static void Signal(int fd) {
    if (fd < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  }

  // Tells the listening loop to stop; it stays signalled.
  void Wake() { Signal(wake_fd); }

  // Joins the connection threads that have ended.
  void Reap() {
    std::vector<std::jthread> reap;
    {
      std::lock_guard lk(mu);
      reap.swap(finished);
    }
  }

  bool ShuttingDown() {
    std::lock_guard lk(mu);
    return shutting_down;
  }

  void StartConn(int cfd, const sockaddr_storage& peer) {
    const int one = 1;
    ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(cfd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    const int idle = 15;
    ::setsockopt(cfd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(cfd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);

    auto conn = std::make_shared<Conn>();
    conn->fd = cfd;
    conn->remote = FormatAddr(peer);

    std::string failure;
    {
      std::lock_guard lk(mu);
      if (shutting_down) {
        ::close(cfd);
        return;
      }
      conns.push_front(conn);
      conn->self = conns.begin();
      try {
        // The new thread cannot take `mu` before this assignment is done.
        conn->thread = std::jthread([this, conn] { ServeConn(conn); });
      } catch (const std::system_error& e) {
        conns.erase(conn->self);
        ::close(cfd);
        failure = e.what();
      }
    }
    if (!failure.empty()) LogError("http: cannot start a connection thread: " + failure);
  }

  void ServeConn(const std::shared_ptr<Conn>& c) {
    bool linger = false;
    try {
      ServeRequests(*c, &linger);
    } catch (const std::exception& e) {
      LogError("http: connection " + c->remote + ": " + e.what());
    } catch (...) {
      LogError("http: connection " + c->remote + ": unknown error");
    }
    if (linger) LingerClose(c->fd);
    {
      std::lock_guard lk(mu);
      conns.erase(c->self);
      finished.push_back(std::move(c->thread));
      cv.notify_all();
    }
    ::close(c->fd);
    Signal(reap_fd);  // the listening loop joins this thread
  }

  void ServeRequests(Conn& c, bool* linger) {
    FdStream stream(c.fd);
    beast::flat_buffer buffer;
    for (;;) {
      // Between requests the connection is idle until a byte arrives.
      if (buffer.size() == 0) {
        {
          std::lock_guard lk(mu);
          if (shutting_down) return;
          c.idle = true;
        }
        error_code ec;
        const std::size_t n = stream.read_some(buffer.prepare(kReadChunk), ec);
        if (ec || n == 0) return;
        buffer.commit(n);
      }
      {
        std::lock_guard lk(mu);
        if (c.closing || shutting_down) return;
        c.idle = false;
      }

      bhttp::request_parser<DiscardBody> parser;
      parser.header_limit(
          static_cast<std::uint32_t>(std::min<std::size_t>(options.max_header_bytes, UINT32_MAX)));
      // The limit is enforced by DiscardBody (a declared Content-Length is
      // checked below). Not boost::none: Boost 1.74 compares a length with an
      // empty optional as "greater" and would refuse every body.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      parser.get().body().limit = options.max_body_bytes;

      error_code ec;
      bhttp::read_header(stream, buffer, parser, ec);
      if (ec) {
        if (ec == bhttp::error::header_limit) {
          WriteProtocolError(c.fd, "431 Request Header Fields Too Large");
          *linger = true;
        } else if (IsHttpParseError(ec)) {
          WriteProtocolError(c.fd, "400 Bad Request");
          *linger = true;
        }
        return;
      }

      auto& msg = parser.get();
      Request req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      if (!ParseTarget(req.method, req.target, &req) ||
          (req.target == "*" && req.method != "OPTIONS")) {
        WriteProtocolError(c.fd, "400 Bad Request");
        *linger = true;
        return;
      }
      for (const auto& f : msg) {
        req.header.Add(std::string_view(f.name_string().data(), f.name_string().size()),
                       std::string_view(f.value().data(), f.value().size()));
      }
      req.remote_addr = c.remote;
      const unsigned version = msg.version();
      const bool client_keep_alive = msg.keep_alive();

      // The body: counted and dropped, never handed on.
      bool too_big = false;
      if (auto cl = parser.content_length(); cl && *cl > options.max_body_bytes) {
        too_big = true;
      } else if (!parser.is_done()) {
        if (version >= 11 && EqualFold(req.header.Get("Expect"), "100-continue")) {
          if (!SendAll(c.fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
        }
        bhttp::read(stream, buffer, parser, ec);
        if (ec == bhttp::error::body_limit) {
          too_big = true;
        } else if (ec) {
          if (IsHttpParseError(ec)) {
            WriteProtocolError(c.fd, "400 Bad Request");
            *linger = true;
          }
          return;
        }
      }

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
          LogError("http: panic serving " + c.remote + ": " + e.what());
        } catch (...) {
          failed = true;
          LogError("http: panic serving " + c.remote + ": unknown exception");
        }
      }
      if (failed) {
        w = ResponseRecorder();
        Fail(w, "Internal Server Error", 500);
      }

      bool keep = client_keep_alive && !too_big && !failed &&
                  !EqualFold(w.header().Get("Connection"), "close") && !ShuttingDown();
      if (!WriteReply(stream, req, w, version, keep)) return;
      if (!keep) {
        *linger = too_big;
        return;
      }
    }
  }

  static bool WriteReply(FdStream& stream, const Request& req, const ResponseRecorder& w,
                         unsigned version, bool keep) {
    const int status = w.status();
    bhttp::response<bhttp::string_body> res;
    res.version(version >= 11 ? 11 : 10);
    res.result(static_cast<unsigned>(status));
    if (bhttp::obsolete_reason(res.result()) == "<unknown-status>") {
      res.reason("status code " + std::to_string(status));
    }
    for (const auto& [name, value] : w.header().All()) {
      if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
          EqualFold(name, "Connection") || !IsValidFieldName(name)) {
        continue;
      }
      res.insert(name, SanitizeValue(value));
    }
    if (!w.header().Has("Date")) res.set(bhttp::field::date, HttpDate());
    const bool body_allowed = status >= 200 && status != 204 && status != 304;
    if (body_allowed) {
      std::string length = std::to_string(w.body().size());
      if (req.method == "HEAD") {
        // A HEAD handler may announce the length without writing the body.
        std::string_view announced = w.header().Get("Content-Length");
        if (w.body().empty() && !announced.empty()) length = std::string(announced);
      } else {
        res.body() = w.body();
      }
      res.set(bhttp::field::content_length, length);
    }
    res.keep_alive(keep);
    error_code ec;
    bhttp::write(stream, res, ec);
    return !ec;
  }

  std::string address;
  const Handler handler;
  const ServerOptions options;
  int wake_fd = -1;  // written once at shutdown, wakes the listening loop
  int reap_fd = -1;  // written when a connection thread ends

  mutable std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  bool shutting_down = false;
  bool serving = false;    // ListenAndServe is running
  bool listening = false;  // the listener is open
  std::string bound;
  std::list<std::shared_ptr<Conn>> conns;
  std::vector<std::jthread> finished;  // ended connection threads, to join
};

Server::Server(std::string address, Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(address), std::move(handler), std::move(options))) {}

Server::~Server() {
  std::vector<std::jthread> reap;
  {
    std::unique_lock lk(impl_->mu);
    impl_->shutting_down = true;
    impl_->Wake();
    for (auto& c : impl_->conns) {
      c->closing = true;
      ::shutdown(c->fd, SHUT_RDWR);
    }
    impl_->cv.wait(lk, [&] { return impl_->conns.empty() && !impl_->serving; });
    reap.swap(impl_->finished);
  }
}

platform::Error Server::ListenAndServe() {
  Impl& s = *impl_;
  const auto closed = [] {
    return platform::Error("http: Server closed", make_error_code(Errc::kServerClosed));
  };
  {
    std::lock_guard lk(s.mu);
    if (s.shutting_down) return closed();
    if (s.serving) return platform::Error("http: Server already serving");
    s.serving = true;
  }
  struct Done {
    Impl& s;
    ~Done() {
      std::lock_guard lk(s.mu);
      s.serving = false;
      s.cv.notify_all();
    }
  } done{s};

  ListenResult l = Listen(s.address);
  if (l.error) return l.error;
  {
    std::lock_guard lk(s.mu);
    if (s.shutting_down) {
      ::close(l.fd);
      return closed();
    }
    s.listening = true;
    s.bound = l.bound;
  }

  platform::Error result;
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    pollfd p[3] = {{l.fd, POLLIN, 0}, {s.wake_fd, POLLIN, 0}, {s.reap_fd, POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) continue;  // EINTR
    if (p[1].revents != 0 || s.ShuttingDown()) break;
    if (p[2].revents != 0) {
      std::uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(s.reap_fd, &count, sizeof count);
      s.Reap();
    }
    if (p[0].revents == 0) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int cfd = ::accept4(l.fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (cfd < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO) {
        continue;
      }
      if (IsFatalAcceptError(e)) {
        result =
            platform::Error::FromErrno("accept tcp " + l.bound + ": " + platform::ErrnoText(e), e);
        break;
      }
      // Out of descriptors or memory: wait a little and try again.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      s.LogError("http: Accept error: accept tcp " + l.bound + ": " + platform::ErrnoText(e) +
                 "; retrying in " + std::to_string(backoff.count()) + "ms");
      pollfd p{s.wake_fd, POLLIN, 0};
      ::poll(&p, s.wake_fd >= 0 ? 1 : 0, static_cast<int>(backoff.count()));
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    s.StartConn(cfd, peer);
  }

  ::close(l.fd);
  {
    std::lock_guard lk(s.mu);
    s.listening = false;
    s.cv.notify_all();
    if (!result && !s.shutting_down) result = platform::Error("http: listener stopped");
  }
  return result ? result : closed();
}

platform::Error Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Impl& s = *impl_;
  std::vector<std::jthread> reap;
  bool done = false;
  {
    std::unique_lock lk(s.mu);
    s.shutting_down = true;
    s.Wake();
    for (auto& c : s.conns) {
      if (c->idle && !c->closing) {
        c->closing = true;
        ::shutdown(c->fd, SHUT_RDWR);
      }
    }
    done = s.cv.wait_until(lk, deadline, [&] { return s.conns.empty() && !s.listening; });
    reap.swap(s.finished);
  }
  reap.clear();
  if (!done) {
    return platform::Error("context deadline exceeded", make_error_code(Errc::kDeadlineExceeded));
  }
  return {};
}

std::string Server::BoundAddress() const {
  std::lock_guard lk(impl_->mu);
  return impl_->bound;
}

}  // namespace platform::http
