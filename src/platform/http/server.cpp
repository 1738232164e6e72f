// The server: a listening loop on its caller's thread, one small-stack thread
// per connection (connection.h), a cap on open connections, and graceful
// shutdown. At the cap, accepted connections wait for room without a thread;
// one whose first bytes hold a whole request header may take a reserve slot,
// so a flood of others in the listen queue cannot keep a scrape out.
//
// Shared state is guarded by Impl::mu, which is never held across socket I/O
// or a handler call. A connection's descriptor is closed only by its own
// thread, after it has left the list under the lock, so Shutdown and eviction
// never touch a reused descriptor: they only ::shutdown() it, which wakes its
// thread.
#include "platform/http/http.h"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/error/sys_error.h"
#include "platform/error/unique_fd.h"
#include "platform/http/address.h"
#include "platform/http/connection.h"
#include "platform/http/limits.h"
#include "platform/http/socket_stream.h"
#include "platform/http/thread.h"
#include "platform/http/tls_stream.h"
#include "platform/sync/mutex.h"

namespace platform::http {
namespace {

using platform::sync::Mutex;
using platform::sync::MutexLock;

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

// An accepted connection that has no thread yet: it waits for room.
struct Waiting {
  platform::UniqueFd fd;
  sockaddr_storage peer{};
  Clock::time_point accepted;
  bool heard = false;  // it has sent something
  bool fresh = false;  // its first bytes hold a whole request header
};

constexpr char kTlsHandshakeRecord = 0x16;

// A TLS handshake record (type 22, version 3.x) whose length has all
// arrived: a client that means to be served, not one that stalls.
bool WholeClientHello(std::string_view seen) {
  if (seen.size() < 5 || seen[0] != kTlsHandshakeRecord || seen[1] != 0x03) return false;
  const std::size_t len =
      static_cast<unsigned char>(seen[3]) * 256u + static_cast<unsigned char>(seen[4]);
  return seen.size() >= 5 + len;
}

// Looks at what `w` has sent, leaving it to be read. False when its peer has
// gone. `tls`: the server speaks TLS, whose clients start with a ClientHello.
bool Look(Waiting& w, bool tls) {
  if (w.fresh) return true;
  char buf[limits::kFreshHeaderBytes];
  const ssize_t n = ::recv(w.fd.get(), buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return false;
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  w.heard = true;
  const std::string_view seen(buf, static_cast<std::size_t>(n));
  w.fresh = tls ? WholeClientHello(seen) : seen.find("\r\n\r\n") != std::string_view::npos;
  return true;
}

void SetSocketOptions(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  const int idle = 15;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  // Writable only once the client has taken the reply but a little.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limits::kUnsentLowWater,
               sizeof limits::kUnsentLowWater);
}

}  // namespace

struct Server::Impl {
  struct Conn : ConnectionState {
    enum class Phase { kIdle, kReading, kBusy, kWriting };

    Conn(Impl& server, platform::UniqueFd f) : s(server), fd(std::move(f)) {}

    bool RequestStarted() override {
      MutexLock lk(s.mu);
      if (closing || s.shutting_down) return false;
      phase = Phase::kReading;
      return true;
    }
    void Handling() override {
      MutexLock lk(s.mu);
      phase = Phase::kBusy;
    }
    void Writing() override {
      MutexLock lk(s.mu);
      phase = Phase::kWriting;
      since = Clock::now();
    }
    bool Idle() override {
      MutexLock lk(s.mu);
      if (closing || s.shutting_down) return false;
      phase = Phase::kIdle;
      since = Clock::now();
      return true;
    }
    bool Stopping() override {
      MutexLock lk(s.mu);
      return s.shutting_down;
    }
    bool Hold(std::size_t bytes, bool wait, std::shared_ptr<const std::string> body) override {
      const std::size_t want =
          bytes > limits::kConnectionAllowance ? bytes - limits::kConnectionAllowance : 0;
      const auto give_up = Clock::now() + limits::kBudgetWait;
      MutexLock lk(s.mu);
      bool waiting = false;
      std::size_t after = 0;
      for (;;) {
        // What the budget would hold with this: the connection's own bytes,
        // and a shared body counted only by its first holder and let go by
        // its last.
        const std::size_t gained =
            body && body != shared && !s.shared_bodies.contains(body.get()) ? body->size() : 0;
        const std::size_t dropped =
            shared && body != shared && s.shared_bodies.at(shared.get()).holders == 1
                ? shared->size()
                : 0;
        after = s.budget_used - held - dropped + want + gained;
        if (after <= s.budget_used || after <= s.budget) break;
        // Replies nobody reads are the first to give way; one may turn
        // stuck while this waits, so look again every little while.
        const auto now = Clock::now();
        s.CloseStuckWriters(now);
        if (!wait || now >= give_up ||
            (!waiting && s.budget_waiters == limits::kMaxBudgetWaiters)) {
          if (waiting) --s.budget_waiters;
          return false;
        }
        if (!waiting) {
          ++s.budget_waiters;
          waiting = true;
        }
        (void)lk.WaitUntil(s.cv, std::min(give_up, now + limits::kStuckReply / 10));
      }
      if (waiting) --s.budget_waiters;
      if (after < s.budget_used) s.cv.notify_all();
      s.budget_used = after;
      held = want;
      if (body != shared) {
        (void)s.Release(shared);  // already taken off above
        if (body)
          s.shared_bodies.try_emplace(body.get(), SharedBody{body, 0}).first->second.holders++;
        shared = std::move(body);
      }
      return true;
    }

    // True when the connection may be closed to make room: it waits for a
    // request, or its reply has been stuck for limits::kStuckReply.
    bool Evictable(Clock::time_point now) const REQUIRES(s.mu) {
      return phase == Phase::kIdle || phase == Phase::kReading || Stuck(now);
    }
    // A reply that has taken no bytes for limits::kStuckReply; one a client
    // is reading, however slowly, is not.
    bool Stuck(Clock::time_point now) const REQUIRES(s.mu) {
      const Clock::time_point sent{Clock::duration(progress.load(std::memory_order_relaxed))};
      return phase == Phase::kWriting && now - std::max(since, sent) >= limits::kStuckReply;
    }

    // Wakes the connection's thread, which ends it.
    void Close() REQUIRES(s.mu) {
      closing = true;
      ::shutdown(fd.get(), SHUT_RDWR);
    }

    Impl& s;
    // Used by its thread without the lock; others only shut it down, which
    // they may while it is in the list.
    platform::UniqueFd fd;
    std::string remote;  // set before its thread starts
    Phase phase GUARDED_BY(s.mu) = Phase::kIdle;
    // Start of the wait for a request, or of the reply's write.
    Clock::time_point since GUARDED_BY(s.mu) = Clock::now();
    bool closing GUARDED_BY(s.mu) = false;  // shut down by Shutdown or eviction
    std::size_t held GUARDED_BY(s.mu) = 0;  // bytes drawn from the budget
    std::shared_ptr<const std::string> shared GUARDED_BY(s.mu);  // a shared body held too
    std::atomic<Clock::rep> progress{0};                         // the last send that took bytes
    Thread thread GUARDED_BY(s.mu);
    std::list<std::shared_ptr<Conn>>::iterator self GUARDED_BY(s.mu);
  };

  Impl(std::string a, Handler h, ServerOptions o)
      : address(std::move(a)), handler(std::move(h)), options(std::move(o)) {
    if (address.empty()) address = ":80";
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(limits::kMmapThreshold));
    wake_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake_fd) reap_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!reap_fd) eventfd_errno = errno;
  }

  static void Signal(const platform::UniqueFd& fd) {
    if (!fd) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd.get(), &one, sizeof one);
  }

  // Tells the listening loop to stop; it stays signalled.
  void Wake() { Signal(wake_fd); }

  // Joins the connection threads that have ended.
  void Reap() {
    std::vector<Thread> reap;
    {
      MutexLock lk(mu);
      reap.swap(finished);
    }
  }

  bool ShuttingDown() {
    MutexLock lk(mu);
    return shutting_down;
  }

  // Makes room for one more connection and says whether it may start: below
  // the cap; at the cap by closing the evictable connection that has waited
  // longest; above it, for a connection whose first bytes hold a whole
  // request header (`fresh`), in a reserve slot. Evicted connections hold
  // their descriptors until their threads end, so their number is bounded too.
  bool MakeRoom(bool fresh) REQUIRES(mu) {
    const auto now = Clock::now();
    std::size_t open = 0;
    Conn* victim = nullptr;  // the evictable one that has waited longest
    Conn* stuck = nullptr;   // the same among stuck replies
    Clock::time_point oldest;
    Clock::time_point oldest_stuck;
    for (const auto& c : conns) {
      c->s.mu.AssertHeld();  // every connection is this server's
      if (c->closing) continue;
      ++open;
      if (!c->Evictable(now)) continue;
      if (victim == nullptr || c->since < oldest) {
        victim = c.get();
        oldest = c->since;
      }
      if (c->Stuck(now) && (stuck == nullptr || c->since < oldest_stuck)) {
        stuck = c.get();
        oldest_stuck = c->since;
      }
    }
    const std::size_t evicted = conns.size() - open;
    if (evicted < limits::kEvictedSlack && open < cap) return true;
    // Above the cap, scrapes in reserve slots may still wait for or read
    // their request: only a stuck reply gives way there.
    Conn* out = open == cap ? victim : stuck;
    if (evicted < limits::kEvictedSlack && out != nullptr) {
      out->s.mu.AssertHeld();
      out->Close();
      return true;
    }
    return fresh && open < cap + limits::kReserveSlots;
  }

  // Tells a Shutdown waiting for the last connection and the listener to be
  // gone that they are.
  void NoteDrained() REQUIRES(mu) {
    if (!shutting_down || !conns.empty() || listening) return;
    MutexLock slk(drain_mu);
    drained = true;
    drained_cv.notify_all();
  }

  // Lets go of one holder's share of `body`; the bytes that no longer count
  // in the budget, which the caller takes off.
  std::size_t Release(const std::shared_ptr<const std::string>& body) REQUIRES(mu) {
    if (!body) return 0;
    const auto it = shared_bodies.find(body.get());
    if (--it->second.holders > 0) return 0;
    shared_bodies.erase(it);
    return body->size();
  }

  // Gives up the replies that have been stuck for limits::kStuckReply and
  // hold budget: their bytes come back as their threads end.
  void CloseStuckWriters(Clock::time_point now) REQUIRES(mu) {
    for (const auto& c : conns) {
      c->s.mu.AssertHeld();
      if (!c->closing && (c->held > 0 || c->shared) && c->Stuck(now)) c->Close();
    }
  }

  // Serves `w` on a thread of its own. False, with `w` left as it is, when
  // there is no room for it yet.
  bool StartConn(Waiting& w) {
    std::string failure;
    {
      MutexLock lk(mu);
      if (shutting_down) {
        w.fd.reset();
        return true;
      }
      if (!MakeRoom(w.fresh)) return false;
      auto conn = std::make_shared<Conn>(*this, std::move(w.fd));
      conn->s.mu.AssertHeld();
      conn->remote = FormatAddr(w.peer);
      conn->since = w.accepted;
      conns.push_front(conn);
      conn->self = conns.begin();
      try {
        // The new thread cannot take `mu` before this assignment is done.
        conn->thread = Thread([this, conn, accepted = w.accepted] { ServeConn(conn, accepted); });
      } catch (const std::system_error& e) {
        conns.erase(conn->self);
        failure = e.what();
      }
    }
    if (!failure.empty())
      LogServerError(options, "http: cannot start a connection thread: " + failure);
    return true;
  }

  void ServeConn(const std::shared_ptr<Conn>& c, Clock::time_point accepted) {
    try {
      if (options.tls) {
        ServeTls(*c, accepted);
      } else {
        SocketStream stream(c->fd.get(), &c->progress);
        ServeConnection(stream, handler, options, c->remote, *c, accepted);
      }
    } catch (const std::exception& e) {
      LogServerError(options, "http: connection " + c->remote + ": " + e.what());
    } catch (...) {
      LogServerError(options, "http: connection " + c->remote + ": unknown error");
    }
    {
      MutexLock lk(mu);
      c->s.mu.AssertHeld();
      budget_used -= c->held;
      c->held = 0;
      budget_used -= Release(c->shared);
      c->shared = nullptr;
      conns.erase(c->self);
      finished.push_back(std::move(c->thread));
      cv.notify_all();
      NoteDrained();
    }
    c->fd.reset();
    Signal(reap_fd);  // the listening loop joins this thread
  }

  // A TLS connection: its handshake under the deadline of the first request's
  // header, its buffers counted in the budget on top of what it reads.
  void ServeTls(Conn& c, Clock::time_point accepted) {
    struct Counted : ConnectionState {
      explicit Counted(ConnectionState& s) : inner(s) {}
      bool RequestStarted() override { return inner.RequestStarted(); }
      void Handling() override { inner.Handling(); }
      void Writing() override { inner.Writing(); }
      bool Idle() override { return inner.Idle(); }
      bool Stopping() override { return inner.Stopping(); }
      bool Hold(std::size_t bytes, bool wait, std::shared_ptr<const std::string> shared) override {
        return inner.Hold(bytes + limits::kTlsConnectionBytes, wait, std::move(shared));
      }
      ConnectionState& inner;
    } counted(c);
    const auto deadline = accepted + limits::kHeaderTimeout;
    SocketStream plain(c.fd.get());
    char first = 0;
    if (!plain.Readable(deadline) || ::recv(c.fd.get(), &first, 1, MSG_PEEK) != 1) return;
    if (first != kTlsHandshakeRecord) {
      // Plain HTTP to a TLS port: told so in plain words, and nothing else.
      (void)plain.Write(
          "HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Connection: close\r\n\r\nClient sent an HTTP request to an HTTPS server.\n",
          deadline);
      plain.Linger();
      return;
    }
    const std::shared_ptr<ssl_ctx_st> ctx = options.tls();
    if (!ctx || !counted.Hold(0, /*wait=*/false, nullptr)) return;
    TlsStream stream(c.fd.get(), ctx.get(), &c.progress);
    if (!stream.Handshake(deadline)) {
      // The alert that says why reaches a client still sending.
      stream.Linger();
      return;
    }
    ServeConnection(stream, handler, options, c.remote, counted, accepted);
  }

  std::string address;
  const Handler handler;
  const ServerOptions options;
  platform::UniqueFd wake_fd;  // written once at shutdown, wakes the listening loop
  platform::UniqueFd reap_fd;  // written when a connection thread ends
  int eventfd_errno = 0;       // why the two could not be made

  mutable Mutex mu;
  std::condition_variable cv;
  // Shutdown waits on these rather than on `mu`, which hundreds of connection
  // threads may contend: woken once, at the end, it keeps its deadline.
  Mutex drain_mu ACQUIRED_AFTER(mu);
  std::condition_variable drained_cv;
  bool drained GUARDED_BY(drain_mu) = false;
  bool shutting_down GUARDED_BY(mu) = false;
  bool serving GUARDED_BY(mu) = false;    // ListenAndServe is running
  bool listening GUARDED_BY(mu) = false;  // the listener is open
  std::size_t cap GUARDED_BY(mu) = limits::kMaxConnections;
  const std::size_t budget = options.memory_budget;
  std::size_t budget_used GUARDED_BY(mu) = 0;
  std::size_t budget_waiters GUARDED_BY(mu) = 0;  // replies waiting for budget
  // Reply bodies connections share, each counted once in budget_used.
  struct SharedBody {
    std::shared_ptr<const std::string> body;  // keeps its address from being reused
    std::size_t holders = 0;
  };
  std::map<const std::string*, SharedBody> shared_bodies GUARDED_BY(mu);
  std::string bound GUARDED_BY(mu);
  std::list<std::shared_ptr<Conn>> conns GUARDED_BY(mu);
  std::vector<Thread> finished GUARDED_BY(mu);  // ended connection threads, to join
};

Server::Server(std::string address, Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(address), std::move(handler), std::move(options))) {}

Server::~Server() {
  Impl& s = *impl_;
  std::vector<Thread> reap;
  {
    MutexLock lk(s.mu);
    s.shutting_down = true;
    s.Wake();
    for (auto& c : s.conns) {
      c->s.mu.AssertHeld();
      c->Close();
    }
    while (!s.conns.empty() || s.serving) lk.Wait(s.cv);
    reap.swap(s.finished);
  }
}

platform::Error Server::ListenAndServe() {
  Impl& s = *impl_;
  const auto closed = [] {
    return platform::Error("http: Server closed", make_error_code(Errc::kServerClosed));
  };
  {
    MutexLock lk(s.mu);
    if (s.shutting_down) return closed();
    if (s.serving) return platform::Error("http: Server already serving");
    s.serving = true;
  }
  // Without them Shutdown could not wake the listening loop.
  if (s.eventfd_errno != 0) {
    MutexLock lk(s.mu);
    s.serving = false;
    s.cv.notify_all();
    return platform::SysError("listen tcp", s.address + ": eventfd", s.eventfd_errno);
  }
  struct Done {
    Impl& s;
    ~Done() {
      MutexLock lk(s.mu);
      s.serving = false;
      s.cv.notify_all();
    }
  } done{s};

  ListenResult l = Listen(s.address);
  if (l.error) return l.error;
  {
    MutexLock lk(s.mu);
    if (s.shutting_down) return closed();
    s.listening = true;
    s.bound = l.bound;
    s.cap = ConnectionCap(s.options.max_connections);
  }

  platform::Error result;
  auto backoff = std::chrono::milliseconds(0);
  // Accepted connections without room yet, oldest first.
  std::deque<Waiting> waiting;
  const bool tls = static_cast<bool>(s.options.tls);
  // Starts those there is room for; closes those that went away or have
  // waited past their header deadline.
  const auto admit = [&] {
    const auto now = Clock::now();
    std::erase_if(waiting, [&](Waiting& w) {
      return now - w.accepted >= limits::kHeaderTimeout || !Look(w, tls) || s.StartConn(w);
    });
  };
  // True when one more can wait: there is space, or one that has not sent a
  // whole header can give way.
  const auto has_place = [&] {
    return waiting.size() < limits::kMaxWaiting ||
           std::any_of(waiting.begin(), waiting.end(), [](const Waiting& w) { return !w.fresh; });
  };
  std::vector<pollfd> p;
  for (bool running = true; running;) {
    admit();
    const bool take = has_place();
    p.assign({{l.fd.get(), static_cast<short>(take ? POLLIN : 0), 0},
              {s.wake_fd.get(), POLLIN, 0},
              {s.reap_fd.get(), POLLIN, 0}});
    for (const auto& w : waiting) {
      if (!w.heard) p.push_back({w.fd.get(), POLLIN, 0});
    }
    // Room is made by threads that end, which wake the loop, and by
    // connections that finish a request or send more, which do not.
    const int wait = waiting.empty() ? -1 : static_cast<int>(limits::kWaitingRecheck.count());
    if (::poll(p.data(), p.size(), wait) < 0) continue;  // EINTR
    if (p[1].revents != 0 || s.ShuttingDown()) break;
    if (p[2].revents != 0) {
      std::uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(s.reap_fd.get(), &count, sizeof count);
      s.Reap();
    }
    if (p[0].revents == 0) continue;
    // The whole queue at once: a fresh scrape behind a flood of connections
    // is reached before their threads have been started or ended.
    for (std::size_t i = 0; i < limits::kAcceptBurst && has_place(); ++i) {
      Waiting w;
      socklen_t len = sizeof w.peer;
      w.fd.reset(::accept4(l.fd.get(), reinterpret_cast<sockaddr*>(&w.peer), &len, SOCK_CLOEXEC));
      if (!w.fd) {
        const int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) break;
        if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
        if (IsFatalAcceptError(e)) {
          result = platform::SysError("accept tcp", l.bound, e);
          running = false;
          break;
        }
        // Out of descriptors or memory: wait a little and try again.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        LogServerError(s.options, "http: Accept error: " +
                                      platform::SysError("accept tcp", l.bound, e).message() +
                                      "; retrying in " + std::to_string(backoff.count()) + "ms");
        pollfd wake{s.wake_fd.get(), POLLIN, 0};
        ::poll(&wake, 1, static_cast<int>(backoff.count()));
        break;
      }
      backoff = std::chrono::milliseconds(0);
      w.accepted = Clock::now();
      SetSocketOptions(w.fd.get());
      if (s.StartConn(w) || !Look(w, tls)) continue;
      if (w.fresh && s.StartConn(w)) continue;
      if (waiting.size() == limits::kMaxWaiting) {
        // The oldest that has not sent a whole header gives way.
        waiting.erase(std::find_if(waiting.begin(), waiting.end(),
                                   [](const Waiting& o) { return !o.fresh; }));
      }
      waiting.push_back(std::move(w));
    }
  }
  waiting.clear();
  l.fd.reset();
  {
    MutexLock lk(s.mu);
    s.listening = false;
    s.cv.notify_all();
    s.NoteDrained();
    if (!result && !s.shutting_down) result = platform::Error("http: listener stopped");
  }
  return result ? result : closed();
}

platform::Error Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Impl& s = *impl_;
  std::vector<Thread> reap;
  {
    MutexLock lk(s.mu);
    s.shutting_down = true;
    s.Wake();
    for (auto& c : s.conns) {
      c->s.mu.AssertHeld();
      if (c->phase == Impl::Conn::Phase::kIdle && !c->closing) c->Close();
    }
    s.NoteDrained();
  }
  bool done;
  {
    MutexLock slk(s.drain_mu);
    while (!s.drained && slk.WaitUntil(s.drained_cv, deadline)) {
    }
    done = s.drained;
  }
  if (done) {
    MutexLock lk(s.mu);
    reap.swap(s.finished);
  }
  reap.clear();
  if (!done) {
    return platform::Error("context deadline exceeded", make_error_code(Errc::kDeadlineExceeded));
  }
  return {};
}

std::string Server::BoundAddress() const {
  MutexLock lk(impl_->mu);
  return impl_->bound;
}

}  // namespace platform::http
