/*
 * Chooses a response's format, escaping and compression from what the client's headers list. Both
 * choices start in ParseList, which counts the elements before storing one, splits at commas
 * outside quotes and drops what ParseElement rejects. NegotiateFormat then sorts the usable ranges
 * by preference and walks them until Match names a format, while NegotiateEncoding compares its
 * offers with the codings. Parsing lower-cases element values and parameter names but not
 * parameter values, so those are compared as sent.
 */
#include "platform/prom/negotiate.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <vector>

#include "platform/http/limits.h"
#include "platform/text/text.h"

namespace platform::prom {
namespace {

using platform::text::IsToken;

constexpr std::string_view kProtoType = "io.prometheus.client.MetricFamily";
constexpr std::array<std::string_view, 4> kEscapings = {"allow-utf-8", "underscores", "dots",
                                                        "values"};

std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Changes ASCII letters only, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Calls `part` with each piece of `s` between separators `sep` outside
// double-quoted strings (where a backslash escapes the next character), until
// it returns false. Allocates nothing, whatever the length of `s`.
template <class Part>
void ForEachPart(std::string_view s, char sep, Part part) {
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted && c == '\\') {
      // Steps over the escaped character, so an escaped quote does not end the string.
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == sep) {
      if (!part(s.substr(start, i - start))) return;
      start = i + 1;
    }
  }
  // The piece after the last separator, empty when `s` is empty or ends in one. An unclosed quote
  // leaves the rest of `s` in this piece, separators included.
  part(s.substr(std::min(start, s.size())));
}

// The number of non-empty pieces, counting no further than `limit` + 1.
std::size_t CountParts(std::string_view s, char sep, std::size_t limit) {
  std::size_t n = 0;
  ForEachPart(s, sep, [&](std::string_view piece) {
    if (!Trim(piece).empty()) ++n;
    // Stops at `limit` + 1, which is enough for a caller to see that the limit is passed.
    return n <= limit;
  });
  return n;
}

std::optional<std::string> Unquote(std::string_view v) {
  if (v.empty() || v.front() != '"') {
    // Without quotes the value must be a token, so a stray quote or space inside it makes it
    // malformed.
    if (!IsToken(v)) return std::nullopt;
    return std::string(v);
  }
  if (v.size() < 2 || v.back() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < v.size(); ++i) {
    // The bound keeps the skip from landing on the closing quote. The text "a\"b" in its quotes
    // gives a"b.
    if (v[i] == '\\' && i + 2 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

std::optional<double> ParseQuality(std::string_view v) {
  double q = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), q);
  // The whole text must be a number, so 0.8x is refused. The range test is negated so that NaN,
  // which from_chars can parse, fails too.
  if (ec != std::errc() || end != v.data() + v.size() || !(q >= 0 && q <= 1)) {
    return std::nullopt;
  }
  return q;
}

struct Param {
  std::string name;  // lower case
  std::string value;
};

// One list element: a value (a media range or a coding) with parameters.
struct Element {
  std::string value;  // lower case
  double q = 1;
  std::vector<Param> params;  // without q

  const std::string* Find(std::string_view name) const {
    // When a name is repeated, the first one counts.
    for (const Param& p : params) {
      if (p.name == name) return &p.value;
    }
    return nullptr;
  }
};

// One element of a list: its value, then parameters after ";". Empty when
// it is malformed or carries more parameters than any real client sends.
std::optional<Element> ParseElement(std::string_view part) {
  // The extra 1 is for the value itself, which is a piece like the parameters. Counting first
  // means an overlong element is refused before anything is stored.
  if (CountParts(part, ';', http::limits::kMaxAcceptParams + 1) >
      http::limits::kMaxAcceptParams + 1) {
    return std::nullopt;
  }
  Element e;
  bool first = true;
  bool ok = true;
  ForEachPart(part, ';', [&](std::string_view piece) {
    piece = Trim(piece);
    if (first) {
      first = false;
      e.value = Lower(piece);
      // An empty value ends the walk at once, and the check after it rejects the element.
      return !e.value.empty();
    }
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return true;  // stray word: ignored
    std::string name = Lower(Trim(piece.substr(0, eq)));
    std::optional<std::string> value = Unquote(Trim(piece.substr(eq + 1)));
    if (!IsToken(name) || !value) {
      ok = false;
    } else if (name == "q") {
      std::optional<double> q = ParseQuality(*value);
      // A bad quality drops the whole element instead of falling back to 1. When q is given twice,
      // the later one stays.
      ok = q.has_value();
      e.q = q.value_or(0);
    } else {
      e.params.push_back(Param{std::move(name), std::move(*value)});
    }
    return ok;
  });
  if (!ok || e.value.empty()) return std::nullopt;
  return e;
}

// The well-formed elements of a comma-separated header, in header order;
// empty when the header lists more than limits::kMaxAcceptElements, so that
// negotiation costs little whatever a client sends.
std::optional<std::vector<Element>> ParseList(std::string_view header) {
  // Too many elements give nullopt, whereas a header with none usable gives an empty vector. Blank
  // elements, as in "a, , b", are not counted.
  if (CountParts(header, ',', http::limits::kMaxAcceptElements) >
      http::limits::kMaxAcceptElements) {
    return std::nullopt;
  }
  std::vector<Element> out;
  ForEachPart(header, ',', [&](std::string_view part) {
    if (std::optional<Element> e = ParseElement(part)) out.push_back(std::move(*e));
    return true;
  });
  return out;
}

// Holds views into an Element and a pointer to it, so the vector of elements must outlive the
// ranges and must not grow meanwhile.
struct MediaRange {
  std::string_view type;
  std::string_view subtype;
  const Element* element;
};

std::optional<Format> Match(const MediaRange& r) {
  const Element& e = *r.element;
  if (r.type == "application" && r.subtype == "vnd.google.protobuf") {
    const std::string* proto = e.Find("proto");
    const std::string* encoding = e.Find("encoding");
    if (proto == nullptr || *proto != kProtoType || encoding == nullptr) return std::nullopt;
    if (*encoding == "delimited") return Format::kProtoDelimited;
    if (*encoding == "text") return Format::kProtoText;
    if (*encoding == "compact-text") return Format::kProtoCompactText;
    return std::nullopt;
  }
  if (r.type == "text" && r.subtype == "plain") {
    const std::string* version = e.Find("version");
    // A missing version is taken as 0.0.4; another version names no format, and the caller goes on
    // to the next range.
    if (version == nullptr || version->empty() || *version == "0.0.4") return Format::kText;
  }
  // A wildcard range ends here too, so the caller's text default stands unless a later range
  // matches.
  return std::nullopt;
}

}  // namespace

Negotiated NegotiateFormat(std::string_view accept) {
  std::optional<std::vector<Element>> elements = ParseList(accept);
  if (!elements) return {};
  std::vector<MediaRange> ranges;
  for (const Element& e : *elements) {
    if (e.q == 0) continue;
    std::string_view v = e.value;
    if (v == "*") v = "*/*";  // a common shorthand
    std::size_t slash = v.find('/');
    if (slash == std::string_view::npos) continue;
    MediaRange r{v.substr(0, slash), v.substr(slash + 1), &e};
    if (IsToken(r.type) && IsToken(r.subtype)) ranges.push_back(r);
  }
  std::stable_sort(ranges.begin(), ranges.end(), [](const MediaRange& a, const MediaRange& b) {
    if (a.element->q != b.element->q) return a.element->q > b.element->q;
    if ((a.type == "*") != (b.type == "*")) return b.type == "*";
    return a.subtype != "*" && b.subtype == "*";
  });

  Negotiated n;
  for (const MediaRange& r : ranges) {
    if (const std::string* esc = r.element->Find("escaping")) {
      auto known = std::find(kEscapings.begin(), kEscapings.end(), *esc);
      // Points into kEscapings, not at `esc`, which is freed with `elements` on return. A range
      // that names no format can set it too: "application/openmetrics-text;escaping=dots,
      // text/plain;q=0.5" gives text with dots.
      if (known != kEscapings.end()) n.escaping = *known;
    }
    if (std::optional<Format> f = Match(r)) {
      n.format = *f;
      break;
    }
  }
  return n;
}

std::string ContentTypeHeader(const Negotiated& negotiated) {
  std::string_view base;
  // The protobuf types repeat the proto and encoding values that Match accepts, so the two must
  // change together.
  switch (negotiated.format) {
    case Format::kProtoDelimited:
      base =
          "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
          "encoding=delimited";
      break;
    case Format::kProtoText:
      base =
          "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
          "encoding=text";
      break;
    case Format::kProtoCompactText:
      base =
          "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
          "encoding=compact-text";
      break;
    case Format::kText:
      base = "text/plain; version=0.0.4; charset=utf-8";
      break;
  }
  std::string out(base);
  out += "; escaping=";
  out += negotiated.escaping;
  return out;
}

Encoding NegotiateEncoding(std::string_view accept_encoding) {
  constexpr std::array<Encoding, 3> kOffers = {Encoding::kIdentity, Encoding::kGzip,
                                               Encoding::kZstd};
  std::optional<std::vector<Element>> codings = ParseList(accept_encoding);
  if (!codings) return Encoding::kIdentity;
  Encoding best = Encoding::kIdentity;
  // Lies below the lowest quality, so a coding listed with q=0 is still recorded and can be told
  // from no match.
  double best_q = -1;
  for (Encoding offer : kOffers) {
    for (const Element& c : *codings) {
      // The strict comparison keeps the earlier offer on a tie: "gzip, zstd" gives gzip.
      if ((c.value == EncodingName(offer) || c.value == "*") && c.q > best_q) {
        best = offer;
        best_q = c.q;
      }
    }
  }
  // A best quality of 0 means that only refused codings matched. For "gzip;q=0", `best` is gzip at
  // this point, and identity is returned instead.
  return best_q == 0 ? Encoding::kIdentity : best;
}

std::string_view EncodingName(Encoding encoding) {
  switch (encoding) {
    case Encoding::kGzip:
      return "gzip";
    case Encoding::kZstd:
      return "zstd";
    case Encoding::kIdentity:
      break;
  }
  // Reached for kIdentity. The names are lower case because NegotiateEncoding compares them with
  // lower-cased codings.
  return "identity";
}

}  // namespace platform::prom
