// The request parser's rules on raw bytes, without a socket.
#include "platform/http/request_parser.h"

#include <gtest/gtest.h>

#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/http/limits.h"

namespace platform::http {
namespace {

// Names are compared whole and without regard to case, and empty list elements drop out, so " ,
// chunked ," counts as a single coding. Being last is not enough: "chunked, chunked" fails because
// the coding is named twice.
TEST(ChunkedFraming, OnlyALastSingleChunkedFramesABody) {
  struct Case {
    const char* codings;
    bool chunked;
  };
  for (const Case& c :
       {Case{"chunked", true}, Case{"CHUNKED", true}, Case{"gzip, chunked", true},
        Case{"gzip,chunked", true}, Case{" , chunked ,", true}, Case{"gzip;q=1, chunked", true},
        Case{"chunked, identity", false}, Case{"gzip", false}, Case{"chunked, chunked", false},
        Case{"chunked,gzip,chunked", false}, Case{"", false}, Case{" , ", false},
        Case{"chunkedx", false}, Case{"xchunked", false}}) {
    EXPECT_EQ(IsChunkedFraming(c.codings), c.chunked) << '"' << c.codings << '"';
  }
}

// Puts all of `bytes` into a fresh parser; the refusal status, or 0.
struct Parsed {
  int refusal;
  bool done;
  boost::beast::error_code ec;
};

Parsed Parse(const std::string& bytes, std::size_t max_body = 100) {
  RequestParser p(limits::kMaxHeaderBytes, max_body);
  // Without eager, Beast's parser stops after the header and the body would need further calls.
  p.eager(true);
  boost::beast::error_code ec;
  std::size_t used = 0;
  while (used < bytes.size() && !p.is_done()) {
    // One call may take only part of the input, so the rest is offered again from the first unused
    // byte.
    const std::size_t n = p.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    // Zero bytes taken without an error means that the parser needs more input than there is;
    // going on would loop forever.
    if (ec || n == 0) break;
  }
  return {p.refusal(), p.is_done(), ec};
}

TEST(RequestParser, Refusals) {
  struct Case {
    const char* name;
    std::string bytes;
    int refusal;
  };
  const std::string post = "POST / HTTP/1.1\r\nHost: h\r\n";
  // Chunk sizes are hexadecimal and the body limit is 100: "65" is 101 and is refused from the
  // size line alone, "32" twice is exactly 100 and passes, and "32" followed by "33" is 50 + 51 =
  // 101.
  const Case cases[] = {
      {"plain get", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", 0},
      {"http10 needs no host", "GET / HTTP/1.0\r\n\r\n", 0},
      {"http11 without host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two hosts, even in 1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"value of 64 KiB",
       "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(64 << 10, 'v') + "\r\n\r\n", 0},
      {"value over 64 KiB",
       "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string((64 << 10) + 1, 'v') + "\r\n\r\n", 431},
      {"body at the limit", post + "Content-Length: 100\r\n\r\n" + std::string(100, 'b'), 0},
      {"declared body over the limit", post + "Content-Length: 101\r\n\r\n", 413},
      {"chunk over the limit", post + "Transfer-Encoding: chunked\r\n\r\n65\r\n", 413},
      {"chunks at the limit",
       post + "Transfer-Encoding: chunked\r\n\r\n32\r\n" + std::string(50, 'b') + "\r\n32\r\n" +
           std::string(50, 'b') + "\r\n0\r\n\r\n",
       0},
      {"chunks over the limit",
       post + "Transfer-Encoding: chunked\r\n\r\n32\r\n" + std::string(50, 'b') + "\r\n33\r\n",
       413},
      {"long chunk extension",
       post + "Transfer-Encoding: chunked\r\n\r\n1;e=" + std::string(64 << 10, 'e') + "\r\n", 413},
      {"one-byte chunks whose lines add up",
       [&] {
         std::string b = post + "Transfer-Encoding: chunked\r\n\r\n";
         // The body is just 20 bytes and no single size line reaches 64 KiB, but together the
         // lines exceed 1.2 MB. The refusal has to come from their sum.
         for (int i = 0; i < 20; ++i) b += "1;e=" + std::string(60000, 'e') + "\r\nb\r\n";
         return b;
       }(),
       413},
      {"smuggling: chunked then identity",
       post + "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n", 400},
      {"smuggling: gzip only", post + "Transfer-Encoding: gzip\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = Parse(c.bytes);
    EXPECT_EQ(p.refusal, c.refusal) << p.ec.message();
    if (c.refusal == 0) {
      // An accepted request must also be complete; a parser still waiting for input reports no
      // refusal either.
      EXPECT_TRUE(p.done) << p.ec.message();
    } else {
      EXPECT_TRUE(p.ec);
    }
  }
}

TEST(RequestParser, KeepsFieldsAndCountsTheBodyAndTrailers) {
  RequestParser p(limits::kMaxHeaderBytes, 100);
  p.eager(true);
  const std::string bytes =
      "PUT /x?y HTTP/1.1\r\nhost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3;a=b\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n";
  boost::beast::error_code ec;
  // All of the input is taken in one call, including chunk extensions and the trailer.
  EXPECT_EQ(p.put(boost::asio::buffer(bytes), ec), bytes.size()) << ec.message();
  ASSERT_TRUE(p.is_done());
  EXPECT_EQ(p.request().method, "PUT");
  EXPECT_EQ(p.request().target, "/x?y");
  EXPECT_EQ(p.request().header.Get("Host"), "h");
  // Trailer fields stay out of the request's header, so a client cannot add a field after the
  // header was checked.
  EXPECT_FALSE(p.request().header.Has("X-Trailer"));
  // Only chunk data counts: 3 + 2 bytes, without size lines, extension or trailer.
  EXPECT_EQ(p.body_bytes(), 5u);
}

}  // namespace
}  // namespace platform::http
