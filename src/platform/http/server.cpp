// The server: a listening loop on its caller's thread, one small-stack thread
// per connection (connection.h), a cap on open connections, and graceful
// shutdown.
//
// Shared state lives in Impl and is guarded by Impl::mu: the connection list,
// each connection's phase, wait start and closing flag, the shutdown flag and
// the bound address. The lock is never held across socket I/O or a handler
// call. A connection's descriptor is closed only by its own thread, after it
// has left the list under the lock, so Shutdown and eviction never touch a
// reused descriptor: they only ::shutdown() it, which wakes its thread.
#include "platform/http/http.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <vector>

#include "platform/error/errno_text.h"
#include "platform/http/address.h"
#include "platform/http/connection.h"
#include "platform/http/limits.h"
#include "platform/http/socket_stream.h"
#include "platform/http/thread.h"

namespace platform::http {
namespace {

// Accept failures that end the listening loop; every other one is waited out.
bool IsFatalAcceptError(int e) {
  return e == EBADF || e == EINVAL || e == ENOTSOCK || e == EOPNOTSUPP || e == EFAULT;
}

// The connection cap: below the descriptor limit by the headroom the rest of
// the process needs.
std::size_t ConnectionCap(std::size_t configured) {
  if (configured != 0) return configured;
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
    return limits::kMaxConnections;
  }
  const auto soft = static_cast<std::size_t>(rl.rlim_cur);
  const std::size_t cap = soft > 2 * limits::kFdHeadroom ? soft - limits::kFdHeadroom : soft / 2;
  return std::clamp<std::size_t>(cap, 1, limits::kMaxConnections);
}

}  // namespace

struct Server::Impl {
  struct Conn : ConnectionState {
    enum class Phase { kIdle, kReading, kBusy };

    Conn(Impl& server, int f) : s(server), fd(f) {}

    bool RequestStarted() override {
      std::lock_guard lk(s.mu);
      if (closing || s.shutting_down) return false;
      phase = Phase::kReading;
      return true;
    }
    void Handling() override {
      std::lock_guard lk(s.mu);
      phase = Phase::kBusy;
    }
    bool Idle() override {
      std::lock_guard lk(s.mu);
      if (closing || s.shutting_down) return false;
      phase = Phase::kIdle;
      since = Clock::now();
      return true;
    }
    bool Stopping() override {
      std::lock_guard lk(s.mu);
      return s.shutting_down;
    }

    Impl& s;
    const int fd;
    std::string remote;
    // Guarded by Impl::mu.
    Phase phase = Phase::kIdle;
    Clock::time_point since = Clock::now();  // start of the wait for a request
    bool closing = false;                    // shut down by Shutdown or eviction
    Thread thread;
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

  static void Signal(int fd) {
    if (fd < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  }

  // Tells the listening loop to stop; it stays signalled.
  void Wake() { Signal(wake_fd); }

  // Joins the connection threads that have ended.
  void Reap() {
    std::vector<Thread> reap;
    {
      std::lock_guard lk(mu);
      reap.swap(finished);
    }
  }

  bool ShuttingDown() {
    std::lock_guard lk(mu);
    return shutting_down;
  }

  // Called with `mu` held. True when one more connection can be taken: a
  // descriptor is free below the headroom (evicted connections hold theirs
  // until their thread ends), and the cap is not reached or some connection
  // waits for a request and can be evicted. Otherwise new connections wait
  // in the listen backlog.
  bool HasRoom() const {
    if (conns.size() >= cap + limits::kFdHeadroom / 2) return false;
    std::size_t open = 0;
    bool evictable = false;
    for (const auto& c : conns) {
      if (c->closing) continue;
      ++open;
      evictable = evictable || c->phase != Conn::Phase::kBusy;
    }
    return open < cap || evictable;
  }

  // Called with `mu` held. At the cap, closes the connection that has waited
  // longest for a request; false when every connection is busy serving one.
  bool MakeRoom() {
    std::size_t open = 0;
    Conn* victim = nullptr;
    for (const auto& c : conns) {
      if (c->closing) continue;
      ++open;
      if (c->phase != Conn::Phase::kBusy && (victim == nullptr || c->since < victim->since)) {
        victim = c.get();
      }
    }
    if (open < cap) return true;
    if (victim == nullptr) return false;
    victim->closing = true;
    ::shutdown(victim->fd, SHUT_RDWR);
    return true;
  }

  // Serves `cfd` on a thread of its own. False, with `cfd` left open, when
  // there is no room for it yet.
  bool StartConn(int cfd, const sockaddr_storage& peer, Clock::time_point accepted) {
    const int one = 1;
    ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(cfd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    const int idle = 15;
    ::setsockopt(cfd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(cfd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);

    auto conn = std::make_shared<Conn>(*this, cfd);
    conn->remote = FormatAddr(peer);
    conn->since = accepted;

    std::string failure;
    {
      std::lock_guard lk(mu);
      if (shutting_down) {
        ::close(cfd);
        return true;
      }
      if (!MakeRoom()) return false;
      conns.push_front(conn);
      conn->self = conns.begin();
      try {
        // The new thread cannot take `mu` before this assignment is done.
        conn->thread = Thread([this, conn, accepted] { ServeConn(conn, accepted); });
      } catch (const std::system_error& e) {
        conns.erase(conn->self);
        ::close(cfd);
        failure = e.what();
      }
    }
    if (!failure.empty())
      LogServerError(options, "http: cannot start a connection thread: " + failure);
    return true;
  }

  void ServeConn(const std::shared_ptr<Conn>& c, Clock::time_point accepted) {
    SocketStream stream(c->fd);
    try {
      ServeConnection(stream, handler, options, c->remote, *c, accepted);
    } catch (const std::exception& e) {
      LogServerError(options, "http: connection " + c->remote + ": " + e.what());
    } catch (...) {
      LogServerError(options, "http: connection " + c->remote + ": unknown error");
    }
    {
      std::lock_guard lk(mu);
      conns.erase(c->self);
      finished.push_back(std::move(c->thread));
      cv.notify_all();
    }
    ::close(c->fd);
    Signal(reap_fd);  // the listening loop joins this thread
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
  std::size_t cap = limits::kMaxConnections;
  std::string bound;
  std::list<std::shared_ptr<Conn>> conns;
  std::vector<Thread> finished;  // ended connection threads, to join
};

Server::Server(std::string address, Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(address), std::move(handler), std::move(options))) {}

Server::~Server() {
  std::vector<Thread> reap;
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
    s.cap = ConnectionCap(s.options.max_connections);
  }

  platform::Error result;
  auto backoff = std::chrono::milliseconds(0);
  // A connection accepted when every other one was busy; it waits for room.
  struct {
    int fd = -1;
    sockaddr_storage peer{};
    Clock::time_point accepted;
  } pending;
  for (;;) {
    bool room;
    {
      std::lock_guard lk(s.mu);
      room = s.HasRoom();
    }
    if (room && pending.fd >= 0 && s.StartConn(pending.fd, pending.peer, pending.accepted)) {
      pending.fd = -1;
    }
    // Without room the listener is left alone, and new connections wait in
    // the backlog; a thread that ends wakes the loop, and a connection that
    // finishes its request is noticed within the poll time-out.
    const bool take = room && pending.fd < 0;
    pollfd p[3] = {{l.fd, static_cast<short>(take ? POLLIN : 0), 0},
                   {s.wake_fd, POLLIN, 0},
                   {s.reap_fd, POLLIN, 0}};
    if (::poll(p, 3, take ? -1 : 50) < 0) continue;  // EINTR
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
      LogServerError(s.options, "http: Accept error: accept tcp " + l.bound + ": " +
                                    platform::ErrnoText(e) + "; retrying in " +
                                    std::to_string(backoff.count()) + "ms");
      pollfd p{s.wake_fd, POLLIN, 0};
      ::poll(&p, s.wake_fd >= 0 ? 1 : 0, static_cast<int>(backoff.count()));
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    const auto now = Clock::now();
    if (!s.StartConn(cfd, peer, now)) pending = {cfd, peer, now};
  }
  if (pending.fd >= 0) ::close(pending.fd);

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
  std::vector<Thread> reap;
  bool done = false;
  {
    std::unique_lock lk(s.mu);
    s.shutting_down = true;
    s.Wake();
    for (auto& c : s.conns) {
      if (c->phase == Impl::Conn::Phase::kIdle && !c->closing) {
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
