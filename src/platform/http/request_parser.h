// The request parser: Beast's HTTP/1 parser with the server's rules on top.
// It keeps the header fields as a Request, counts and drops the body, and
// refuses what the server must not serve (with the status to answer):
//   400  HTTP/1.1 without exactly one Host; a Transfer-Encoding whose last
//        coding is not "chunked" or that names "chunked" twice (a request
//        that would otherwise be read in two ways: smuggling);
//   413  a body over the limit; chunk lines or chunk metadata over their
//        bounds;
//   431  a header field value over limits::kMaxFieldValueBytes, or more than
//        limits::kMaxHeaderFields fields.
// Beast's own errors (syntax, header_limit) come out of put() as usual.
//
//   RequestParser p(limits::kMaxHeaderBytes, limits::kMaxBodyBytes);
//   p.put(net::buffer(bytes), ec);
//   if (p.refusal() != 0) { /* answer p.refusal() and close */ }
//
// Thread-compatible: one parser per request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/beast/http/basic_parser.hpp>

#include "platform/http/http.h"

namespace platform::http {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser(std::size_t max_header_bytes, std::size_t max_body_bytes);

  // The request line and header fields; path and query are left empty.
  Request& request() { return request_; }
  unsigned version() const { return version_; }
  // The status the server must answer with, 0 when none.
  int refusal() const { return refusal_; }
  std::uint64_t body_bytes() const { return body_bytes_; }
  // What the parsed request line and fields take in memory.
  std::size_t request_bytes() const { return request_bytes_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void Refuse(int status, error_code& ec);

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                         error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  const std::size_t max_body_bytes_;
  Request request_;
  unsigned version_ = 11;
  int refusal_ = 0;
  bool header_done_ = false;
  int hosts_ = 0;
  std::size_t fields_ = 0;
  std::size_t request_bytes_ = 0;
  std::string transfer_encoding_;  // every Transfer-Encoding value, joined by ","
  std::uint64_t body_bytes_ = 0;
  std::uint64_t chunk_overhead_ = 0;  // chunk lines and trailers so far
};

// True when `codings` (a Transfer-Encoding list) ends in "chunked" and names
// it only once: the one framing of a request body that the server reads.
bool IsChunkedFraming(std::string_view codings);

}  // namespace platform::http
