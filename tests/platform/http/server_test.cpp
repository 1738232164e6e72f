// The server on 127.0.0.1, port 0, driven by a small blocking client.
#include "platform/http/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/limits.h"

namespace platform::http {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// One parsed reply.
struct Reply {
  std::string status_line;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string Get(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return "";
  }
  bool Has(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
    }
    return false;
  }
};

// A blocking TCP client with a receive time-out, so a broken server fails a
// test instead of hanging it.
class Client {
 public:
  // `rcvbuf`: a small receive buffer makes a client that does not read stall
  // the server's write early.
  explicit Client(const std::string& hostport, int rcvbuf = 0) {
    const std::size_t colon = hostport.rfind(':');
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<std::uint16_t>(std::stoi(hostport.substr(colon + 1))));
    inet_pton(AF_INET, "127.0.0.1", &sin.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one reply; `head` for a reply to HEAD (no body whatever the length).
  // Status 0 when the connection ended or timed out first.
  Reply Read(bool head = false) {
    Reply r;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return r;
    }
    std::string block = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    std::size_t pos = block.find("\r\n");
    r.status_line = block.substr(0, pos);
    r.status = std::stoi(r.status_line.substr(9, 3));
    while (pos != std::string::npos) {
      const std::size_t next = block.find("\r\n", pos + 2);
      std::string line =
          block.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      const std::size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      r.headers.emplace_back(line.substr(0, colon), value);
      pos = next;
    }
    if (head || r.status == 204 || r.status == 304 || r.status < 200) return r;
    const std::size_t len = std::stoul(r.Get("Content-Length"));
    while (buf_.size() < len) {
      if (!Fill()) {
        r.status = 0;
        return r;
      }
    }
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
    return r;
  }

  // Waits until the first byte of a reply has come, without taking it.
  bool Peek() {
    char c;
    return buf_.size() > 0 || ::recv(fd_, &c, 1, MSG_PEEK) == 1;
  }

  // True when the server closed the connection with no more bytes.
  bool AtEof() {
    if (!buf_.empty()) return false;
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  void Close() {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  bool Fill() {
    char tmp[65536];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

std::string Get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
}

// A running server with a few routes; stops in the destructor.
class ServerTest : public testing::Test {
 protected:
  void Start(ServerOptions options = {}, std::string address = "127.0.0.1:0") {
    ASSERT_FALSE(router_.Handle("/hello", [this](ResponseWriter& w, const Request& r) {
      {
        std::lock_guard lk(mu_);
        last_ = r;
      }
      ++hellos_;
      w.Header().Set("Content-Type", "text/plain");
      (void)w.Write("hello, " + r.method);
    }));
    ASSERT_FALSE(router_.Handle("/slow", [this](ResponseWriter& w, const Request&) {
      started_.set_value();
      (void)released_.wait_for(slow_);
      (void)w.Write("slept");
    }));
    ASSERT_FALSE(router_.Handle("/throw", [](ResponseWriter& w, const Request&) {
      (void)w.Write("partial");
      throw std::runtime_error("boom");
    }));
    ASSERT_FALSE(router_.Handle("/close", [](ResponseWriter& w, const Request&) {
      w.Header().Set("Connection", "close");
      (void)w.Write("bye");
    }));
    ASSERT_FALSE(router_.Handle("/big", [](ResponseWriter& w, const Request&) {
      (void)w.Write(std::string(8 << 20, 'x'));
    }));
    ASSERT_FALSE(router_.Handle(
        "/shared", [this](ResponseWriter& w, const Request&) { (void)w.WriteShared(shared_); }));
    options.error_log = [this](std::string_view line) {
      std::lock_guard lk(mu_);
      log_.emplace_back(line);
    };
    server_ = std::make_unique<Server>(std::move(address), router_.AsHandler(), options);
    serve_ = std::async(std::launch::async, [this] { return server_->ListenAndServe(); });
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (server_->BoundAddress().empty() && Clock::now() < until) {
      ASSERT_NE(serve_.wait_for(milliseconds(1)), std::future_status::ready)
          << serve_.get().message();
    }
    addr_ = server_->BoundAddress();
    ASSERT_FALSE(addr_.empty());
  }

  void TearDown() override {
    if (server_) {
      (void)server_->Shutdown(Clock::now() + std::chrono::seconds(5));
      if (serve_.valid()) serve_.wait();
      server_.reset();
    }
  }

  Request Last() {
    std::lock_guard lk(mu_);
    return last_;
  }

  Router router_;
  std::unique_ptr<Server> server_;
  std::future<platform::Error> serve_;
  std::string addr_;
  std::promise<void> started_;
  milliseconds slow_{300};
  // Ends /slow's wait early once set.
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::shared_ptr<const std::string> shared_ =
      std::make_shared<const std::string>(std::string(8 << 20, 's'));
  std::mutex mu_;
  Request last_;
  std::atomic<int> hellos_{0};
  std::vector<std::string> log_;
};

TEST_F(ServerTest, KeepAliveServesTwoRequestsOnOneConnection) {
  Start();
  Client c(addr_);
  ASSERT_TRUE(c.connected());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c.Send(Get("/hello")));
    Reply r = c.Read();
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, "hello, GET");
    EXPECT_EQ(r.Get("Content-Length"), "10");
    EXPECT_EQ(r.Get("Content-Type"), "text/plain");
    EXPECT_TRUE(std::regex_match(
        r.Get("Date"),
        std::regex(
            R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d [A-Z][a-z][a-z] \d{4} \d\d:\d\d:\d\d GMT)")))
        << r.Get("Date");
    EXPECT_FALSE(r.Has("Connection"));
  }
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Start();
  Client c(addr_);
  ASSERT_TRUE(c.Send(Get("/hello") + "DELETE /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(c.Read().body, "hello, GET");
  EXPECT_EQ(c.Read().body, "hello, DELETE");
}

TEST_F(ServerTest, HeadHasLengthButNoBody) {
  Start();
  Client c(addr_);
  ASSERT_TRUE(c.Send("HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
  Reply head = c.Read(/*head=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Get("Content-Length"), "11");  // "hello, HEAD"
  // Had any body bytes been sent, this reply would not parse.
  ASSERT_TRUE(c.Send(Get("/hello")));
  EXPECT_EQ(c.Read().body, "hello, GET");
}

TEST_F(ServerTest, RequestBodyIsDrainedAndConnectionKept) {
  Start();
  Client c(addr_);
  const std::string body(100000, 'b');
  ASSERT_TRUE(c.Send("POST /hello HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body));
  EXPECT_EQ(c.Read().body, "hello, POST");
  ASSERT_TRUE(
      c.Send("PUT /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
             "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"));
  EXPECT_EQ(c.Read().body, "hello, PUT");
  ASSERT_TRUE(c.Send(Get("/hello")));
  EXPECT_EQ(c.Read().body, "hello, GET");
}

TEST_F(ServerTest, ExpectContinueGetsInterimReply) {
  Start();
  Client c(addr_);
  ASSERT_TRUE(
      c.Send("POST /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n"
             "Expect: 100-continue\r\n\r\n"));
  EXPECT_EQ(c.Read().status, 100);
  ASSERT_TRUE(c.Send("abc"));
  EXPECT_EQ(c.Read().body, "hello, POST");
}

// Requests the server itself refuses: reply, then close.
struct RefusedCase {
  const char* name;
  std::string request;
  int status;
  const char* connection = "close";  // HTTP/1.0 closes without saying so
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedTest : public ServerTest, public testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedTest, RepliesAndCloses) {
  ServerOptions options;
  options.max_body_bytes = 1024;
  Start(options);
  Client c(addr_);
  ASSERT_TRUE(c.Send(GetParam().request));
  Reply r = c.Read();
  EXPECT_EQ(r.status, GetParam().status);
  EXPECT_EQ(r.Get("Connection"), GetParam().connection);
  EXPECT_TRUE(c.AtEof());
  // The server goes on serving others.
  Client other(addr_);
  ASSERT_TRUE(other.Send(Get("/hello")));
  EXPECT_EQ(other.Read().status, 200);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedTest,
    testing::Values(
        RefusedCase{"garbage_line", "GARBAGE\r\n\r\n", 400},
        RefusedCase{"bad_version", "GET / HTTP/9\r\n\r\n", 400},
        RefusedCase{"bad_header", "GET /hello HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
        RefusedCase{"bad_escape", Get("/a%zz"), 400},
        RefusedCase{"relative_target", Get("hello"), 400},
        RefusedCase{"star_not_options", Get("*"), 400},
        RefusedCase{"huge_header",
                    "GET /hello HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string((1 << 20) + 10, 'a') +
                        "\r\n\r\n",
                    431},
        RefusedCase{"body_too_large",
                    "POST /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 4096\r\n\r\n" +
                        std::string(4096, 'b'),
                    413},
        RefusedCase{"body_declared_too_large",
                    "POST /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 1025\r\n\r\n", 413},
        RefusedCase{"chunked_too_large",
                    "POST /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "800\r\n" +
                        std::string(2048, 'b') + "\r\n0\r\n\r\n",
                    413},
        RefusedCase{"chunks_adding_up_too_large",
                    "POST /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "200\r\n" +
                        std::string(512, 'b') + "\r\n200\r\n" + std::string(512, 'b') +
                        "\r\n1\r\nb\r\n0\r\n\r\n",
                    413},
        RefusedCase{"endless_chunk_extension",
                    "POST /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "1;x=" +
                        std::string(200 << 10, 'e'),
                    413},
        RefusedCase{"endless_trailer",
                    "POST /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "0\r\nX-T: " +
                        std::string(200 << 10, 't'),
                    413},
        RefusedCase{"te_last_not_chunked",
                    "POST /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, "
                    "identity\r\n\r\n0\r\n\r\n" +
                        Get("/hello"),
                    400},
        RefusedCase{
            "te_gzip",
            "POST /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n" + Get("/hello"),
            400},
        RefusedCase{"te_chunked_twice",
                    "POST /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, "
                    "chunked\r\n\r\n0\r\n\r\n",
                    400},
        RefusedCase{"te_in_two_fields",
                    "POST /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n"
                    "Transfer-Encoding: identity\r\n\r\n",
                    400},
        RefusedCase{"http11_without_host", "GET /hello HTTP/1.1\r\n\r\n", 400},
        RefusedCase{"two_hosts", Get("/hello", "Host: other\r\n"), 400},
        RefusedCase{"too_many_fields",
                    Get("/hello",
                        [] {
                          std::string fields;
                          for (std::size_t i = 0; i < limits::kMaxHeaderFields; ++i)
                            fields += "A: b\r\n";
                          return fields;
                        }()),
                    431},
        RefusedCase{"header_value_over_64k",
                    Get("/hello", "X-Big: " + std::string((64 << 10) + 1, 'v') + "\r\n"), 431},
        RefusedCase{"redirect_location_over_64k", Get("//" + std::string(70000, 'p')), 431},
        RefusedCase{"handler_throws", Get("/throw"), 500},
        RefusedCase{"handler_asks_close", Get("/close"), 200},
        RefusedCase{"client_asks_close", Get("/hello", "Connection: close\r\n"), 200},
        RefusedCase{"http10", "GET /hello HTTP/1.0\r\n\r\n", 200, ""}),
    [](const testing::TestParamInfo<RefusedCase>& i) { return i.param.name; });

TEST_F(ServerTest, HandlerExceptionIsLoggedAnd500IsPlain) {
  Start();
  Client c(addr_);
  ASSERT_TRUE(c.Send(Get("/throw")));
  Reply r = c.Read();
  EXPECT_EQ(r.body, "Internal Server Error\n");
  EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
  std::lock_guard lk(mu_);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("boom"), std::string::npos) << log_[0];
}

TEST_F(ServerTest, TargetFormsReachTheHandler) {
  Start();
  struct Case {
    std::string target, path, query;
  };
  Client c(addr_);
  for (const Case& k :
       {Case{"/hello?x=1&y", "/hello", "x=1&y"}, Case{"http://example.com/hello?q", "/hello", "q"},
        Case{"/hel%6Co", "/hello", ""}}) {
    ASSERT_TRUE(c.Send(Get(k.target)));
    EXPECT_EQ(c.Read().status, 200) << k.target;
    const Request r = Last();
    EXPECT_EQ(r.target, k.target);
    EXPECT_EQ(r.path, k.path);
    EXPECT_EQ(r.raw_query, k.query);
    EXPECT_EQ(r.header.Get("host"), "test");
    EXPECT_EQ(r.remote_addr.rfind("127.0.0.1:", 0), 0u) << r.remote_addr;
  }
  ASSERT_TRUE(c.Send("OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n"));
  Reply r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Get("Content-Length"), "0");
}

TEST_F(ServerTest, RedirectOverTheWire) {
  Start();
  Client c(addr_);
  ASSERT_TRUE(c.Send(Get("//hello?a=b")));
  Reply r = c.Read();
  EXPECT_EQ(r.status_line, "HTTP/1.1 301 Moved Permanently");
  EXPECT_EQ(r.Get("Location"), "/hello?a=b");
  ASSERT_TRUE(c.Send("HEAD /./hello HTTP/1.1\r\nHost: t\r\n\r\n"));
  Reply h = c.Read(/*head=*/true);
  EXPECT_EQ(h.status, 301);
  EXPECT_NE(h.Get("Content-Length"), "0");
  ASSERT_TRUE(c.Send(Get("/nothing")));
  Reply nf = c.Read();
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
}

TEST_F(ServerTest, ClientsVanishingEndOnlyTheirOwnConnection) {
  Start();
  {
    Client partial(addr_);
    ASSERT_TRUE(partial.Send("GET /hello HTTP/1.1\r\nHost:"));
  }
  {
    Client reader(addr_);
    ASSERT_TRUE(reader.Send(Get("/big")));  // 8 MiB reply nobody reads
  }
  {
    Client body(addr_);
    ASSERT_TRUE(body.Send("POST /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc"));
  }
  Client c(addr_);
  ASSERT_TRUE(c.Send(Get("/hello")));
  EXPECT_EQ(c.Read().status, 200);
}

// Reads of requests past one read take turns; a client that stops halfway
// through a large header holds no turn while the server waits for it.
TEST_F(ServerTest, StalledLargeHeadersKeepNoTurn) {
  Start();
  const std::string big = "X-Big: " + std::string(40 * 1024, 'b') + "\r\n";
  std::vector<std::unique_ptr<Client>> stalled;
  for (std::size_t i = 0; i <= limits::kOversizedReaders; ++i) {
    stalled.push_back(std::make_unique<Client>(addr_));
    ASSERT_TRUE(stalled.back()->Send("GET /hello HTTP/1.1\r\nHost: t\r\n" + big));
  }
  Client large(addr_);
  ASSERT_TRUE(large.Send(Get("/hello", big)));
  EXPECT_EQ(large.Read().body, "hello, GET");
  ASSERT_TRUE(stalled.front()->Send("\r\n"));
  EXPECT_EQ(stalled.front()->Read().body, "hello, GET");
}

// ---- connection cap ----

TEST_F(ServerTest, AtTheCapTheLongestWaitingConnectionMakesRoom) {
  ServerOptions options;
  options.max_connections = 2;
  Start(options);
  Client oldest(addr_);
  Client dripping(addr_);
  ASSERT_TRUE(oldest.Send("GET /hel"));  // a request under way is no protection
  ASSERT_TRUE(dripping.Send("GET /hello HTTP/1.1\r\n"));
  ASSERT_TRUE(oldest.connected() && dripping.connected());
  Client scraper(addr_);
  ASSERT_TRUE(scraper.Send(Get("/hello")));
  EXPECT_EQ(scraper.Read().status, 200);
  EXPECT_TRUE(oldest.AtEof());
  // The newer of the two waiting ones was left alone.
  ASSERT_TRUE(dripping.Send("Host: t\r\n\r\n"));
  EXPECT_EQ(dripping.Read().status, 200);
}

TEST_F(ServerTest, AtTheCapAStuckReplyMakesRoom) {
  ServerOptions options;
  options.max_connections = 1;
  Start(options);
  Client stuck(addr_, 4096);
  // The 8 MiB reply outgrows every socket buffer; the pipelined request
  // behind it must not be read while it waits.
  ASSERT_TRUE(stuck.Send(Get("/big") + Get("/hello")));
  // Within the 5 s the client waits: room is made once the reply has been
  // stuck a second, long before the write gives up.
  Client scraper(addr_);
  ASSERT_TRUE(scraper.Send(Get("/hello")));
  EXPECT_EQ(scraper.Read().status, 200);
  EXPECT_EQ(stuck.Read().status, 0);  // cut off before the whole body came
  EXPECT_EQ(hellos_, 1);              // the scraper's only
}

// With the reserve slots taken too, stuck replies still make room.
TEST_F(ServerTest, AboveTheCapAStuckReplyMakesRoom) {
  ServerOptions options;
  options.max_connections = 1;
  Start(options);
  std::vector<std::unique_ptr<Client>> stuck;
  for (std::size_t i = 0; i <= limits::kReserveSlots; ++i) {
    stuck.push_back(std::make_unique<Client>(addr_, 4096));
    ASSERT_TRUE(stuck.back()->Send(Get("/big")));
  }
  Client scraper(addr_);
  ASSERT_TRUE(scraper.Send(Get("/hello")));
  EXPECT_EQ(scraper.Read().body, "hello, GET");
}

TEST_F(ServerTest, AtTheCapARequestInProgressIsNeverEvicted) {
  ServerOptions options;
  options.max_connections = 1;
  Start(options);
  Client busy(addr_);
  ASSERT_TRUE(busy.Send(Get("/slow")));
  started_.get_future().wait();
  Client late(addr_);
  ASSERT_TRUE(late.Send(Get("/hello")));
  // `late` is served beside it, from a slot above the cap.
  EXPECT_EQ(busy.Read().body, "slept");
  EXPECT_EQ(late.Read().body, "hello, GET");
}

// Every slot busy: a connection whose header is whole is served at once from
// the reserve; one whose header is not yet whole waits for it, and those
// that never send one give way to newer ones past the waiting room.
TEST_F(ServerTest, AtTheCapWholeRequestsAreServedFromTheReserve) {
  ServerOptions options;
  options.max_connections = 1;
  slow_ = std::chrono::seconds(60);
  Start(options);
  Client busy(addr_);
  ASSERT_TRUE(busy.Send(Get("/slow")));
  started_.get_future().wait();

  Client halfway(addr_);
  ASSERT_TRUE(halfway.Send("GET /hello HTTP/1.1\r\n"));
  std::vector<std::unique_ptr<Client>> silent;
  for (std::size_t i = 0; i <= limits::kMaxWaiting; ++i) {
    silent.push_back(std::make_unique<Client>(addr_));
    ASSERT_TRUE(silent.back()->connected());
  }
  // The oldest waiting connection without a whole header made way.
  EXPECT_TRUE(halfway.AtEof());

  Client late(addr_);
  ASSERT_TRUE(late.Send(Get("/hello")));
  EXPECT_EQ(late.Read().body, "hello, GET");
  // A waiting connection whose header becomes whole is served too.
  ASSERT_TRUE(silent.back()->Send(Get("/hello")));
  EXPECT_EQ(silent.back()->Read().body, "hello, GET");
  EXPECT_EQ(hellos_, 2);
  release_.set_value();
  EXPECT_EQ(busy.Read().body, "slept");
}

// ---- memory budget ----

TEST_F(ServerTest, BudgetRefusesWhatWouldPassItAndServesTheRest) {
  ServerOptions options;
  options.memory_budget = 1536 << 10;
  Start(options);
  // Two headers of 900 KiB: each needs about 1 MiB, and the budget holds one
  // of those beside half of the other. The first is held while its slow
  // handler runs, longer than a newcomer waits for room.
  slow_ = milliseconds(3000);
  auto big = [](std::string_view path) {
    std::string r = "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n";
    for (int i = 0; i < 15; ++i) {
      r += "X-" + std::to_string(i) + ": " + std::string(60000, 'a') + "\r\n";
    }
    return r + "\r\n";
  };
  Client a(addr_);
  ASSERT_TRUE(a.Send(big("/slow")));
  started_.get_future().wait();
  Client b(addr_);
  (void)b.Send(big("/hello"));  // may be refused and closed before it is all sent
  EXPECT_EQ(b.Read().status, 431);
  EXPECT_EQ(a.Read().body, "slept");
  // A reply larger than the whole budget.
  Client large(addr_);
  ASSERT_TRUE(large.Send(Get("/big")));
  Reply r = large.Read();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "503 Service Unavailable");
  EXPECT_TRUE(large.AtEof());
  // A plain request never needs the budget.
  Client plain(addr_);
  ASSERT_TRUE(plain.Send(Get("/hello")));
  EXPECT_EQ(plain.Read().status, 200);
}

TEST_F(ServerTest, StuckReplyGivesWayToANewOne) {
  ServerOptions options;
  // One 8 MiB reply, not two, even once the kernel's send buffer (4 MiB at
  // most) has taken what it can of the stuck one.
  options.memory_budget = 9 << 20;
  Start(options);
  Client stuck(addr_, 4096);
  ASSERT_TRUE(stuck.Send(Get("/big")));
  ASSERT_TRUE(stuck.Peek());  // its reply holds the budget before the next asks
  Client reader(addr_);
  ASSERT_TRUE(reader.Send(Get("/big")));
  // Waits for the first reply to be stuck for a second, then takes its place.
  Reply r = reader.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 8u << 20);
  EXPECT_EQ(stuck.Read().status, 0);
}

// A body the replies share counts once: two readers that do not read hold
// it beside each other, where two copies would pass the budget and the
// second would close the first. Once both are done it no longer counts.
TEST_F(ServerTest, SharedBodyCountsOnceInTheBudget) {
  ServerOptions options;
  options.memory_budget = 9 << 20;
  Start(options);
  Client first(addr_, 4096);
  Client second(addr_, 4096);
  ASSERT_TRUE(first.Send(Get("/shared")));
  ASSERT_TRUE(first.Peek());
  ASSERT_TRUE(second.Send(Get("/shared")));
  ASSERT_TRUE(second.Peek());
  for (Client* c : {&first, &second}) {
    Reply r = c->Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), 8u << 20);
  }
  Client own(addr_);
  ASSERT_TRUE(own.Send(Get("/big")));
  EXPECT_EQ(own.Read().status, 200);
}

// ---- shutdown ----

TEST_F(ServerTest, IdleKeepAliveConnectionDoesNotHoldShutdown) {
  Start();
  Client c(addr_);
  ASSERT_TRUE(c.Send(Get("/hello")));
  ASSERT_EQ(c.Read().status, 200);
  const auto t0 = Clock::now();
  EXPECT_FALSE(server_->Shutdown(t0 + std::chrono::seconds(1)));
  EXPECT_LT(Clock::now() - t0, milliseconds(500));
  EXPECT_TRUE(c.AtEof());
  platform::Error err = serve_.get();
  EXPECT_TRUE(err.Is(Errc::kServerClosed));
  EXPECT_EQ(err.message(), "http: Server closed");
  EXPECT_FALSE(Client(addr_).connected());
}

TEST_F(ServerTest, RequestInProgressCompletesBeforeShutdownReturns) {
  Start();
  Client c(addr_);
  ASSERT_TRUE(c.Send(Get("/slow")));
  started_.get_future().wait();
  const auto t0 = Clock::now();
  EXPECT_FALSE(server_->Shutdown(t0 + std::chrono::seconds(2)));
  EXPECT_GE(Clock::now() - t0, milliseconds(200));
  Reply r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "slept");
  EXPECT_EQ(r.Get("Connection"), "close");
  EXPECT_TRUE(c.AtEof());
  EXPECT_TRUE(serve_.get().Is(Errc::kServerClosed));
}

TEST_F(ServerTest, HandlerPastDeadlineGivesDeadlineExceeded) {
  slow_ = milliseconds(600);
  Start();
  Client c(addr_);
  ASSERT_TRUE(c.Send(Get("/slow")));
  started_.get_future().wait();
  platform::Error err = server_->Shutdown(Clock::now() + milliseconds(100));
  EXPECT_TRUE(err.Is(Errc::kDeadlineExceeded));
  EXPECT_EQ(err.message(), "context deadline exceeded");
  EXPECT_TRUE(serve_.get().Is(Errc::kServerClosed));
  // The request still finishes on its own.
  EXPECT_EQ(c.Read().body, "slept");
}

TEST(ServerLifecycle, ShutdownBeforeListenAndServe) {
  Server s("127.0.0.1:0", [](ResponseWriter&, const Request&) {});
  EXPECT_FALSE(s.Shutdown(Clock::now() + milliseconds(100)));
  platform::Error err = s.ListenAndServe();
  EXPECT_TRUE(err.Is(Errc::kServerClosed));
  EXPECT_EQ(s.BoundAddress(), "");
}

int OpenDescriptors() {
  int n = 0;
  for (int fd = 0; fd < 1024; ++fd) n += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
  return n;
}

TEST(ServerLifecycle, DestroyWithoutServingReleasesEverything) {
  const int before = OpenDescriptors();
  {
    Server s("127.0.0.1:0", [](ResponseWriter&, const Request&) {});
    EXPECT_GT(OpenDescriptors(), before);  // its wake-up descriptors
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

// Without its wake-up descriptors a server could never be stopped: it
// refuses to start instead.
TEST(ServerLifecycle, NoDescriptorsForWakeUpFailsTheStart) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  const int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto s = std::make_unique<Server>("127.0.0.1:0", [](ResponseWriter&, const Request&) {});
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  platform::Error err = s->ListenAndServe();
  EXPECT_EQ(err.message(), "listen tcp 127.0.0.1:0: eventfd: too many open files");
  EXPECT_TRUE(err.Is(std::error_code(EMFILE, std::generic_category())));
  EXPECT_EQ(s->BoundAddress(), "");
  EXPECT_FALSE(s->Shutdown(Clock::now() + milliseconds(100)));
}

// ---- listening ----

TEST_F(ServerTest, TakenPortGivesBindError) {
  Start();
  Server second(addr_, [](ResponseWriter&, const Request&) {});
  platform::Error err = second.ListenAndServe();
  EXPECT_EQ(err.message(), "listen tcp " + addr_ + ": bind: address already in use");
  EXPECT_TRUE(err.Is(std::error_code(EADDRINUSE, std::generic_category())));
}

struct BadAddress {
  const char* address;
  const char* text;
};

void PrintTo(const BadAddress& a, std::ostream* os) { *os << '"' << a.address << '"'; }

class BadAddressTest : public testing::TestWithParam<BadAddress> {};

TEST_P(BadAddressTest, FailsWithText) {
  Server s(GetParam().address, [](ResponseWriter&, const Request&) {});
  EXPECT_EQ(s.ListenAndServe().message(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadAddressTest,
    testing::Values(
        BadAddress{"::1:8080", "listen tcp: address ::1:8080: too many colons in address"},
        BadAddress{"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
        BadAddress{"[::1:8080", "listen tcp: address [::1:8080: missing ']' in address"},
        BadAddress{"127.0.0.1:99999", "listen tcp: address 99999: invalid port"},
        BadAddress{"127.0.0.1:nosuchservice", "listen tcp: lookup tcp/nosuchservice: unknown port"},
        BadAddress{"no-such-host.invalid:0",
                   "listen tcp: lookup no-such-host.invalid: no such host"}));

struct GoodAddress {
  const char* address;
  const char* bound_prefix;
};

void PrintTo(const GoodAddress& a, std::ostream* os) { *os << '"' << a.address << '"'; }

class GoodAddressTest : public testing::TestWithParam<GoodAddress> {};

TEST_P(GoodAddressTest, BindsAndServes) {
  Server s(GetParam().address, [](ResponseWriter& w, const Request&) { (void)w.Write("ok"); });
  auto serving = std::async(std::launch::async, [&] { return s.ListenAndServe(); });
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (s.BoundAddress().empty() && Clock::now() < until &&
         serving.wait_for(milliseconds(1)) != std::future_status::ready) {
  }
  if (serving.wait_for(milliseconds(0)) == std::future_status::ready) {
    platform::Error err = serving.get();
    if (std::string_view(GetParam().address).find("::") != std::string_view::npos &&
        err.message().find("cannot assign") != std::string::npos) {
      GTEST_SKIP() << "no IPv6 here: " << err.message();
    }
    FAIL() << err.message();
  }
  const std::string bound = s.BoundAddress();
  EXPECT_EQ(bound.rfind(GetParam().bound_prefix, 0), 0u) << bound;
  if (bound.rfind("[::1]", 0) != 0) {
    // Every other form is reachable on 127.0.0.1.
    Client c("127.0.0.1" + bound.substr(bound.rfind(':')));
    ASSERT_TRUE(c.Send(Get("/")));
    EXPECT_EQ(c.Read().body, "ok");
  }
  EXPECT_FALSE(s.Shutdown(Clock::now() + std::chrono::seconds(1)));
  EXPECT_TRUE(serving.get().Is(Errc::kServerClosed));
}

INSTANTIATE_TEST_SUITE_P(Table, GoodAddressTest,
                         testing::Values(GoodAddress{"127.0.0.1:0", "127.0.0.1:"},
                                         GoodAddress{"localhost:0", "127.0.0.1:"},
                                         GoodAddress{":0", "[::]:"},
                                         GoodAddress{"[::1]:0", "[::1]:"}));

// Out of descriptors, the listener waits and goes on accepting afterwards.
TEST_F(ServerTest, AcceptErrorsDoNotStopTheListener) {
  Start();
  {
    // UBSan checks an object's type by reading its memory through a pipe,
    // which fails once descriptors run short; the accept error's first Error
    // would then read as a bad object. Settle that check before.
    platform::Error warm("warm-up");
    ASSERT_TRUE(warm);
  }
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // The lowest free descriptor goes to the client's socket; with the limit
  // just above it, the server's accept of that connection fails.
  const int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  Client c(addr_);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send(Get("/hello")));
  // Back to the old limit as soon as the failure is logged: the sanitizers
  // need descriptors of their own to check memory, and the server's threads
  // run on meanwhile.
  const auto give_up = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < give_up) {
    {
      std::lock_guard lk(mu_);
      if (!log_.empty()) break;
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(c.Read().status, 200);
  std::lock_guard lk(mu_);
  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_[0].rfind("http: Accept error: accept tcp " + addr_ + ": too many open files", 0),
            0u)
      << log_[0];
}

}  // namespace
}  // namespace platform::http
