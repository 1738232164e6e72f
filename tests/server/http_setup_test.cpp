// setupHttpServer through SetUp, as the daemon runs it: a configuration file
// and command line of the test's own, a real listener on a free port, and
// requests over a socket.
#include "server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/log_capture.h"
#include "config/config.h"
#include "exporter/config.h"
#include "platform/flags/flags.h"
#include "server/ratelimit_flags.h"

namespace mailgauge::server {
namespace {

namespace fs = std::filesystem;

// A status of 0 means the exchange failed before a reply could be parsed.
struct Reply {
  int status = 0;
  std::string head;  // status line and header fields, as received
  std::string body;

  // The value of header field `name` (exact case), or "" when absent.
  std::string Header(const std::string& name) const {
    // The leading line break ties the match to the start of a line, so asking for "Type" does not
    // find "Content-Type".
    std::size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    // Skips the line break, the name, the colon and the space: four characters besides the name.
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

// One request on a fresh connection, read until the server closes it.
Reply Send(const std::string& address, const std::string& method, const std::string& target) {
  // The port is whatever follows the last colon. The address must hold one with a number after it,
  // since stoi throws on anything else.
  std::size_t colon = address.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  Reply reply;
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "cannot connect to " << address;
    if (fd >= 0) ::close(fd);
    return reply;
  }
  // Asking for the connection to be closed is what ends the read loop below; on a kept-alive
  // connection it would go on waiting. No body is sent, not even for POST.
  std::string request =
      method + " " + target + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a write to a closed connection into an error here, where SIGPIPE would end
  // the whole test process.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    ADD_FAILURE() << "short send";
  }
  std::string raw;
  char buf[8192];
  // Stops at the end of the stream and on a read error alike; a reply cut off within its header is
  // caught by the check that follows.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    raw.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  std::size_t end = raw.find("\r\n\r\n");
  // Twelve characters are the shortest start that holds a status, as in "HTTP/1.1 200": the code
  // begins at index 9 and has three digits.
  if (end == std::string::npos || raw.size() < 12) {
    ADD_FAILURE() << "not an HTTP reply: " << raw;
    return reply;
  }
  reply.status = std::stoi(raw.substr(9, 3));
  // Keeps the line break of the last field, because Header looks for one to find where a value
  // ends.
  reply.head = raw.substr(0, end + 2);
  // The body is taken as received: a chunked one would still contain its chunk sizes.
  reply.body = raw.substr(end + 4);
  return reply;
}

// A daemon in this process: SetUp with the given configuration lines and
// flags, then listening on a free port until the test ends.
class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    // The daemon's flags, declared once per process as the entry does; the
    // collectors stay out, so no test reads the host's spool.
    static const bool declared = [] {
      // The parser is shared by the whole process while each test gets a new fixture, so a static
      // initialiser makes the declarations run only once.
      platform::flags::Parser& flags = platform::flags::CommandLine();
      config::DeclareFlags(flags);
      exporter::DeclareFlags(flags);
      DeclareRateLimitFlags(flags);
      return true;
    }();
    ASSERT_TRUE(declared);
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/mailgauge-http-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }

  // The order matters. Shutdown makes ListenAndServe return, which lets the join finish; the
  // server goes only after the thread that uses it, and the directory goes last. When Start failed
  // before listening there is no thread to stop.
  void TearDown() override {
    if (serving_.joinable()) {
      EXPECT_FALSE(
          server_->server->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
      serving_.join();
    }
    server_.reset();
    testsupport::RestoreStartUpLogger();  // off the file about to go
    fs::remove_all(dir_);
  }

  // SetUp of a new server; `yaml` lines join the test's configuration file.
  platform::Error Start(const std::vector<std::string>& yaml, std::vector<std::string> flags = {}) {
    std::ofstream config(dir_ / "config.yaml");
    // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
    // real one is read back from BoundAddress.
    config << "port: 0\nlog:\n  level: debug\n  log_path: " << (dir_ / "exporter.log").string()
           << "\n";
    for (const std::string& line : yaml) config << line << "\n";
    // Closing flushes the file, which SetUp is about to read.
    config.close();
    // Put in front so that the program name comes first, as in a real argv, and the test's own
    // flags follow the configuration file.
    flags.insert(flags.begin(), {"mailgauge", "-c", (dir_ / "config.yaml").string()});
    std::vector<const char*> argv;
    // These pointers borrow from the strings in flags, so flags must not change from here on.
    for (const std::string& f : flags) argv.push_back(f.c_str());
    platform::flags::SetProcessArguments(static_cast<int>(argv.size()), argv.data());

    server_ = Server::NewServer("mailgauge", "1.0.0");
    // Returns before the thread exists, so a test can inspect the failed server and TearDown has
    // nothing to shut down.
    if (platform::Error err = server_->SetUp()) return err;
    serving_ = std::jthread([this] {
      // The error is stored before done_ is set. Whoever sees done_ as true may therefore read
      // listen_error_ without a lock.
      listen_error_ = server_->server->ListenAndServe();
      done_ = true;
    });
    // An empty address means the listener is not bound yet. Checking done_ as well keeps a failed
    // listen from turning this into an endless loop.
    while ((address_ = server_->server->BoundAddress()).empty()) {
      if (done_) return platform::Error("listening failed: " + listen_error_.message());
      std::this_thread::yield();
    }
    return {};
  }

  // Needs a successful Start, which fills address_.
  Reply Get(const std::string& target, const std::string& method = "GET") {
    return Send(address_, method, target);
  }

  // Opens the file anew on each call, so it returns what has been written up to then.
  std::string LogText() const {
    std::ifstream in(dir_ / "exporter.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
  std::unique_ptr<Server> server_;
  std::jthread serving_;
  std::atomic<bool> done_{false};
  platform::Error listen_error_;
  std::string address_;
};

constexpr std::string_view kHealth =
    "{\"status\":\"ok\",\"message\":\"mailgauge is running normally.\"}\n";
constexpr std::string_view kNotFound = "404 page not found\n";

// An empty content_type, body or location means that the field is not compared.
struct RouteCase {
  const char* method;
  const char* target;
  int status;
  const char* content_type;
  std::string_view body;      // compared when not empty
  const char* location = "";  // for redirects
};

// Targets are sent exactly as written and redirects are not followed, so the 301 for an unclean
// path is seen itself. A trailing slash is no such case: "/healthz/" is simply not found. The
// query string survives the redirect of "/a/../favicon.ico?x=1".
TEST_F(Daemon, RoutesAnswerAsClientsExpect) {
  ASSERT_FALSE(Start({}));
  const RouteCase cases[] = {
      {"GET", "/healthz", 200, "application/json", kHealth},
      {"POST", "/healthz", 200, "application/json", kHealth},
      {"DELETE", "/healthz", 200, "application/json", kHealth},
      {"GET", "/healthz?verbose=1", 200, "application/json", kHealth},
      {"GET", "/", 200, "text/html; charset=UTF-8", ""},
      {"GET", "/favicon.ico", 200, "image/x-icon", ""},
      {"GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8; escaping=underscores",
       ""},
      {"GET", "/index.html", 404, "text/plain; charset=utf-8", kNotFound},
      {"GET", "/foo", 404, "text/plain; charset=utf-8", kNotFound},
      {"GET", "/healthz/", 404, "text/plain; charset=utf-8", kNotFound},
      {"GET", "/metrics/", 404, "text/plain; charset=utf-8", kNotFound},
      {"GET", "/favicon.ico/", 404, "text/plain; charset=utf-8", kNotFound},
      {"GET", "/./healthz", 301, "", "", "/healthz"},
      {"GET", "//healthz", 301, "", "", "/healthz"},
      {"GET", "/a/../favicon.ico?x=1", 301, "", "", "/favicon.ico?x=1"},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Reply r = Get(c.target, c.method);
    EXPECT_EQ(r.status, c.status);
    if (*c.content_type) {
      EXPECT_EQ(r.Header("Content-Type"), c.content_type);
    }
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.status == 404) {
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    }
    if (*c.location) {
      EXPECT_EQ(r.Header("Location"), c.location);
    }
  }
  EXPECT_EQ(Get("/favicon.ico").body.size(), 4286u);
  EXPECT_NE(Get("/").body.find("<a href=\"/metrics\">Metrics</a>"), std::string::npos);
}

// The length is that of the body a GET would receive, 59 bytes, although none of it is sent.
TEST_F(Daemon, HeadGetsStatusAndHeadersWithoutBody) {
  ASSERT_FALSE(Start({}));
  Reply r = Get("/healthz", "HEAD");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Content-Length"), "59");
  EXPECT_EQ(r.body, "");
}

// The configured path replaces the default one, so "/metrics" is gone, and the link on the start
// page follows it.
TEST_F(Daemon, MetricsPathFromTheConfiguration) {
  ASSERT_FALSE(Start({"metricsPath: /stats"}));
  EXPECT_EQ(Get("/stats").status, 200);
  EXPECT_EQ(Get("/metrics").body, kNotFound);
  EXPECT_NE(Get("/").body.find("<a href=\"/stats\">Metrics</a>"), std::string::npos);
}

// Only the metrics path passes through the chain.
TEST_F(Daemon, RateLimitOnlyOnTheMetricsPath) {
  // With an hour between refills, the three tokens the bucket starts with are all this test gets.
  ASSERT_FALSE(Start({}, {"--use_ratelimit", "--rate_limit_size=3", "--rate_limit_interval=1h"}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Get("/metrics").status, 200) << "scrape " << i;
  // The fourth request is a POST, which shows that the limit applies to other methods as well.
  Reply refused = Get("/metrics", "POST");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.Header("Content-Type"), "text/html");
  EXPECT_EQ(refused.body, "rate limited");
  for (const char* path : {"/healthz", "/", "/favicon.ico"})
    EXPECT_EQ(Get(path).status, 200) << path;
  // The bucket is still empty, so the 200s in between came from paths that do not ask the limiter.
  EXPECT_EQ(Get("/metrics").status, 429);
}

// Set-up goes on without a limiter, and the metrics path serves unlimited.
TEST_F(Daemon, BadRateLimitServesUnlimited) {
  // A size of 0.5 ends up as zero tokens, hence the logged complaint about a limit that is not
  // greater than zero.
  ASSERT_FALSE(Start({}, {"--use_ratelimit", "--rate_limit_size=0.5"}));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Get("/metrics").status, 200) << "scrape " << i;
  std::string log = LogText();
  EXPECT_NE(log.find("ratelimit middleware init error: limit must be greater than zero"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("ratelimit middleware has no limiter"), std::string::npos) << log;
}

class UnusableMetricsPath : public Daemon, public ::testing::WithParamInterface<const char*> {};

TEST_P(UnusableMetricsPath, EndsSetUp) {
  // The quotes make the empty case an empty string in YAML; a bare "metricsPath:" would be null.
  platform::Error err = Start({std::string("metricsPath: \"") + GetParam() + "\""});
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("invalid metrics path"), std::string::npos) << err.message();
  // The path is refused before an HTTP server is made, so nothing was ever listening.
  EXPECT_EQ(server_->server, nullptr);
}

// Three kinds are refused: paths without a leading slash, paths that other routes already use, and
// paths that are not in their cleaned form, such as "/a/../metrics".
INSTANTIATE_TEST_SUITE_P(Table, UnusableMetricsPath,
                         ::testing::Values("", "metrics", "/healthz", "/", "/favicon.ico",
                                           "//metrics", "/a/../metrics", "/metrics/."));

}  // namespace
}  // namespace mailgauge::server
