#include "platform/http/request_parser.h"

#include <limits>
#include <vector>

#include <boost/beast/http/error.hpp>

#include "platform/http/equal_fold.h"
#include "platform/http/limits.h"

namespace platform::http {
namespace {

namespace bhttp = boost::beast::http;

// The bytes a chunk-size line costs beyond its extensions: size and CRLF.
constexpr std::uint64_t kChunkLineBytes = 16 + 2;

}  // namespace

bool IsChunkedFraming(std::string_view codings) {
  std::vector<std::string_view> list;
  while (!codings.empty()) {
    const std::size_t comma = codings.find(',');
    std::string_view item = codings.substr(0, comma);
    codings = comma == std::string_view::npos ? std::string_view() : codings.substr(comma + 1);
    const std::size_t b = item.find_first_not_of(" \t");
    if (b == std::string_view::npos) continue;  // empty list elements are allowed
    item = item.substr(b, item.find_last_not_of(" \t") - b + 1);
    // A coding may carry parameters ("gzip;q=1"); its name decides.
    item = item.substr(0, item.find(';'));
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    list.push_back(item);
  }
  if (list.empty() || !EqualFold(list.back(), "chunked")) return false;
  for (std::size_t i = 0; i + 1 < list.size(); ++i) {
    if (EqualFold(list[i], "chunked")) return false;
  }
  return true;
}

RequestParser::RequestParser(std::size_t max_header_bytes, std::size_t max_body_bytes)
    : max_body_bytes_(max_body_bytes) {
  header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
  // The body limit is ours (see on_body_*); not boost::none, which Boost 1.74
  // compares with a length as "greater" and so refuses every body.
  body_limit(std::numeric_limits<std::uint64_t>::max());
}

void RequestParser::Refuse(int status, error_code& ec) {
  if (refusal_ == 0) refusal_ = status;
  ec = bhttp::error::bad_value;
}

void RequestParser::on_request_impl(bhttp::verb, string_view method, string_view target,
                                    int version, error_code&) {
  request_.method.assign(method.data(), method.size());
  request_.target.assign(target.data(), target.size());
  request_bytes_ = method.size() + target.size() + sizeof(Request);
  version_ = static_cast<unsigned>(version);
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = bhttp::error::bad_method;  // never called for a request parser
}

void RequestParser::on_field_impl(bhttp::field name, string_view name_string, string_view value,
                                  error_code& ec) {
  if (header_done_) {
    // A trailer: dropped, but counted like a chunk line.
    chunk_overhead_ += name_string.size() + value.size() + 4;
    if (chunk_overhead_ > limits::kMaxChunkOverheadBytes) Refuse(413, ec);
    return;
  }
  if (value.size() > limits::kMaxFieldValueBytes || ++fields_ > limits::kMaxHeaderFields) {
    return Refuse(431, ec);
  }
  if (name == bhttp::field::host) ++hosts_;
  if (name == bhttp::field::content_length) {
    // Beast has checked the syntax (digits, or a list of equal values); a
    // declared body over the limit is refused before a byte of it is read.
    std::uint64_t n = 0;
    for (char c : value) {
      if (c < '0' || c > '9') break;
      if (n > max_body_bytes_) break;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (n > max_body_bytes_) return Refuse(413, ec);
  }
  if (name == bhttp::field::transfer_encoding) {
    if (!transfer_encoding_.empty()) transfer_encoding_ += ',';
    transfer_encoding_.append(value.data(), value.size());
  }
  request_bytes_ += name_string.size() + value.size() + limits::kFieldOverheadBytes;
  request_.header.Add(std::string_view(name_string.data(), name_string.size()),
                      std::string_view(value.data(), value.size()));
}

void RequestParser::on_header_impl(error_code& ec) {
  header_done_ = true;
  if (hosts_ > 1 || (version_ >= 11 && hosts_ == 0)) return Refuse(400, ec);
  if (!transfer_encoding_.empty() && !IsChunkedFraming(transfer_encoding_)) Refuse(400, ec);
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                                      error_code& ec) {
  if (content_length && *content_length > max_body_bytes_) Refuse(413, ec);
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
  body_bytes_ += body.size();
  if (body_bytes_ > max_body_bytes_) Refuse(413, ec);
  return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, string_view extensions,
                                         error_code& ec) {
  chunk_overhead_ += kChunkLineBytes + extensions.size();
  if (extensions.size() > limits::kMaxChunkMetaBytes ||
      chunk_overhead_ > limits::kMaxChunkOverheadBytes ||
      size > max_body_bytes_ - std::min<std::uint64_t>(body_bytes_, max_body_bytes_)) {
    Refuse(413, ec);
  }
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  body_bytes_ += body.size();
  return body.size();
}

void RequestParser::on_finish_impl(error_code&) {}

}  // namespace platform::http
