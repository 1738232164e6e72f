// Feeds raw bytes, as one client connection would send them, through the
// server's connection loop and a router like the daemon's. Small header and
// body bounds, and a small memory budget, bring the refusal paths within reach
// of short inputs. Checks
// that every byte written back is a sequence of replies that a client parses,
// never more replies than requests could have asked for.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "platform/http/connection.h"
#include "platform/http/http.h"

namespace {

using platform::http::Clock;

class MemoryStream : public platform::http::ByteStream {
 public:
  explicit MemoryStream(std::string_view in) : in_(in) {}
  std::size_t Read(char* p, std::size_t n, Clock::time_point) override {
    // Short reads, so requests split across reads are covered too.
    n = std::min({n, in_.size(), std::size_t{97}});
    in_.copy(p, n);
    in_.remove_prefix(n);
    return n;
  }
  bool Write(std::string_view data, Clock::time_point) override {
    out_.append(data);
    return true;
  }
  bool Drained(Clock::time_point) override { return true; }
  void Linger() override {}
  const std::string& out() const { return out_; }

 private:
  std::string_view in_;
  std::string out_;
};

class Always : public platform::http::ConnectionState {
 public:
  bool RequestStarted() override { return true; }
  void Handling() override {}
  void Writing() override {}
  bool Idle() override { return true; }
  bool Stopping() override { return false; }
  // A small budget, so that the refusals for memory are reached too.
  bool Hold(std::size_t bytes, bool, std::shared_ptr<const std::string>) override {
    return bytes <= 20 * 1024;
  }
};

const platform::http::Router& TheRouter() {
  static const platform::http::Router* router = [] {
    using platform::http::Request;
    using platform::http::ResponseWriter;
    auto* r = new platform::http::Router;
    (void)r->Handle("/healthz", [](ResponseWriter& w, const Request& q) {
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write("{\"status\":\"ok\",\"method\":\"" + q.method + "\"}\n");
    });
    (void)r->Handle("/metrics", [](ResponseWriter& w, const Request& q) {
      w.Header().Set("Content-Type", std::string(q.header.Get("Accept")));
      w.Header().Set("X-Query", q.raw_query);
      (void)w.Write(q.path + "\n" + q.raw_query + "\n");
    });
    (void)r->Handle("/", [](ResponseWriter& w, const Request& q) {
      if (q.path != "/") return platform::http::Fail(w, "404 page not found", 404);
      (void)w.Write("<html></html>");
    });
    return r;
  }();
  return *router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  platform::http::ServerOptions options;
  options.max_header_bytes = 2048;
  options.max_body_bytes = 1024;
  options.error_log = [](std::string_view) {};
  MemoryStream stream(input);
  Always state;
  const platform::http::Router& router = TheRouter();
  platform::http::ServeConnection(
      stream, [&](auto& w, const auto& r) { router.ServeHTTP(w, r); }, options, "192.0.2.1:1",
      state, Clock::now());

  // Every reply parses. Bodies are skipped: a reply to HEAD announces a
  // length it does not send, and the requests are not known here.
  namespace bhttp = boost::beast::http;
  std::string_view out = stream.out();
  std::size_t replies = 0;
  while (!out.empty()) {
    bhttp::response_parser<bhttp::empty_body> p;
    p.skip(true);
    boost::beast::error_code ec;
    const std::size_t n = p.put(boost::asio::buffer(out.data(), out.size()), ec);
    if (ec || !p.is_header_done()) std::abort();
    out.remove_prefix(n);
    // A body, when sent, follows in full: skip it by its length.
    if (auto len = p.content_length(); len && !out.empty() && !out.starts_with("HTTP/")) {
      if (*len > out.size()) std::abort();
      out.remove_prefix(static_cast<std::size_t>(*len));
    }
    if (p.get().result_int() != 100) ++replies;
  }
  // At most one reply per request line, and a request line needs 14 bytes.
  if (replies > size / 14 + 1) std::abort();
  return 0;
}
