// The server with ServerOptions::tls, on 127.0.0.1, port 0: an OpenSSL client
// for what must be served, raw sockets for what must not.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "../../support/temp_dir.h"
#include "platform/http/http.h"

namespace platform::http {
namespace {

// A connected socket that gives up reading after 5 s, so a server that does
// not answer fails the test rather than hanging it.
int Connect(const std::string& hostport) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port =
      htons(static_cast<std::uint16_t>(std::stoi(hostport.substr(hostport.rfind(':') + 1))));
  inet_pton(AF_INET, "127.0.0.1", &sin.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

class TlsServerTest : public testing::Test {
 protected:
  void Start(std::size_t max_connections = 0) {
    // As ServerOptions::tls asks: OpenSSL writes with write(2).
    std::signal(SIGPIPE, SIG_IGN);
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
        "-subj /CN=localhost -keyout " +
        dir_ / "key.pem" + " -out " + dir_ / "cert.pem" + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ctx_.reset(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    ASSERT_EQ(
        SSL_CTX_use_certificate_file(ctx_.get(), (dir_ / "cert.pem").c_str(), SSL_FILETYPE_PEM), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx_.get(), (dir_ / "key.pem").c_str(), SSL_FILETYPE_PEM),
              1);
    ServerOptions options;
    options.max_connections = max_connections;
    options.tls = [this] { return ctx_; };
    server_ = std::make_unique<Server>(
        "127.0.0.1:0",
        [this](ResponseWriter& w, const Request&) {
          ++served_;
          (void)w.Write("secret");
        },
        options);
    serve_ = std::async(std::launch::async, [this] { return server_->ListenAndServe(); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (server_->BoundAddress().empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    addr_ = server_->BoundAddress();
    ASSERT_FALSE(addr_.empty());
  }
  void TearDown() override {
    if (server_)
      (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    server_.reset();
  }

  // One GET over TLS on a new connection; the reply, or empty.
  std::string TlsGet() {
    const int fd = Connect(addr_);
    if (fd < 0) return "";
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> cctx(SSL_CTX_new(TLS_client_method()),
                                                           SSL_CTX_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(cctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    std::string out;
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (SSL_connect(ssl.get()) == 1 &&
        SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) > 0) {
      char buf[4096];
      for (int n; (n = SSL_read(ssl.get(), buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
  }

  testsupport::TempDir dir_;
  std::shared_ptr<ssl_ctx_st> ctx_;
  std::atomic<int> served_{0};
  std::unique_ptr<Server> server_;
  std::future<platform::Error> serve_;
  std::string addr_;
};

TEST_F(TlsServerTest, ServesOverTls) {
  Start();
  const std::string reply = TlsGet();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nsecret")) << reply;
}

// Nothing in the clear: a plain request is told why and never reaches the
// handler.
TEST_F(TlsServerTest, PlainHttpIsRefusedInPlainWords) {
  Start();
  const int fd = Connect(addr_);
  ASSERT_GE(fd, 0);
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  const std::string reply = ReadAll(fd);
  ::close(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.0 400 Bad Request\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nClient sent an HTTP request to an HTTPS server.\n"))
      << reply;
  EXPECT_EQ(served_, 0);
}

// At the connection cap, handshakes that stall (a ClientHello's first bytes,
// then nothing) give way to a client that completes one: it is answered long
// before their 10 s deadline, within the client's 5 s.
TEST_F(TlsServerTest, StalledHandshakesDoNotKeepAFreshClientOut) {
  Start(/*max_connections=*/2);
  std::vector<int> stalled;
  for (int i = 0; i < 6; ++i) {
    const int fd = Connect(addr_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, "\x16\x03\x01\x02\x00\x01", 6, MSG_NOSIGNAL), 6);
    stalled.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all of them accepted
  const std::string reply = TlsGet();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  for (int fd : stalled) ::close(fd);
}

}  // namespace
}  // namespace platform::http
