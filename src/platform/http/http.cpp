// Headers, the in-memory reply, the plain error reply, path cleaning, the
// router and the error codes. The server itself is in server.cpp.
#include "platform/http/http.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "platform/http/equal_fold.h"
#include "platform/text/text.h"

namespace platform::http {
namespace {

// Only the ASCII range is tested, so the result doesn't depend on the locale and bytes above 0x7F
// pass through unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// "content-type" -> "Content-Type"; a name with characters outside the token
// set is kept as it is.
std::string CanonicalName(std::string_view name) {
  std::string out(name);
  // This pass finishes before any character is changed, so the early return hands back the name
  // exactly as given.
  for (char c : out) {
    if (!platform::text::IsTokenChar(c)) return out;
  }
  // True at the start and after each '-', so "x-request-ID" becomes "X-Request-Id": letters inside
  // a word are lowered too.
  bool upper = true;
  for (char& c : out) {
    c = upper ? Upper(c) : Lower(c);
    upper = c == '-';
  }
  return out;
}

// Percent-encodes every byte that `keep` refuses.
template <class Keep>
std::string PercentEncode(std::string_view s, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Where char is signed, a byte such as 0xE9 is negative and would index outside kHex. As
    // unsigned it splits into 14 and 9, giving "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The escaping of a URL path: everything but unreserved characters and
// "$&+,/:;=@" is percent-encoded.
std::string EscapePath(std::string_view path) {
  // '?', '#' and '%' are not in the kept set. A decoded path containing '?' is sent as "%3F" and
  // cannot start a query in the Location.
  return PercentEncode(path, [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// Bytes outside ASCII become %XX (a raw query may carry them).
std::string HexEscapeNonAscii(std::string_view s) {
  // '%' is ASCII and is kept, so escapes already present in the raw query are not encoded twice.
  return PercentEncode(s, [](unsigned char c) { return c < 0x80; });
}

// Both quote characters are replaced as well, because RedirectTo puts the result inside a quoted
// href and the query part of a location may still hold them.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// 301 to `path` (a clean, unescaped path) with the request's query kept.
// Content-Type and the short HTML body only for GET and HEAD, as browsers and
// other servers expect; the server drops the body of a HEAD reply.
void RedirectTo(ResponseWriter& w, const Request& r, std::string_view path) {
  std::string location = EscapePath(path);
  if (!r.raw_query.empty()) {
    location += '?';
    location += HexEscapeNonAscii(r.raw_query);
  }
  w.Header().Set("Location", location);
  const bool get_or_head = r.method == "GET" || r.method == "HEAD";
  if (get_or_head) w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(301);
  if (get_or_head) {
    (void)w.Write("<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n");
  }
}

class HttpCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "platform.http"; }
  std::string message(int ev) const override {
    // The cast accepts any int; a value that names no enumerator matches no case and reaches the
    // generic text below.
    switch (static_cast<Errc>(ev)) {
      case Errc::kServerClosed:
        return "http: Server closed";
      case Errc::kDeadlineExceeded:
        return "context deadline exceeded";
    }
    return "unknown platform.http error";
  }
};

}  // namespace

// ---- Headers ----

std::string_view Headers::Get(std::string_view name) const {
  // The returned view points into fields_, so changing the headers can invalidate it. A field with
  // an empty value looks the same as a missing one here; Has tells them apart.
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.emplace_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return EqualFold(f.first, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  // The first match keeps its position and its stored spelling and takes the new value; later
  // matches are erased. Setting A to 9 in "A:1, B:2, A:3" leaves "A:9, B:2".
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const auto& f) { return EqualFold(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(CanonicalName(name), std::string(value));
    return;
  }
  first->second = std::string(value);
  fields_.erase(std::remove_if(std::next(first), fields_.end(),
                               [&](const auto& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(CanonicalName(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const auto& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

// ---- ResponseRecorder ----

void ResponseRecorder::WriteHeader(int status) {
  // The range is checked before the status already fixed, so an invalid code throws even on a call
  // that would otherwise be ignored.
  if (status < 100 || status > 999) {
    throw std::invalid_argument("invalid WriteHeader code " + std::to_string(status));
  }
  // Zero in status_ means "not fixed yet". A 1xx status leaves it at zero, so a final status can
  // still follow.
  if (status_ != 0 || status < 200) return;
  status_ = status;
}

// Besides checking, this fixes the status at 200 when none is set, so even an empty write makes a
// later WriteHeader ineffective.
platform::Error ResponseRecorder::BodyAllowed() {
  if (status_ == 0) status_ = 200;
  if (status_ == 204 || status_ == 304) {
    return platform::Error("http: request method or response status code does not allow body");
  }
  return {};
}

platform::Error ResponseRecorder::Write(std::string_view data) {
  if (platform::Error err = BodyAllowed()) return err;
  if (shared_) {
    // Appending needs a copy of its own; `data` may lie in the shared body.
    const std::shared_ptr<const std::string> old = std::move(shared_);
    shared_ = nullptr;
    // body_ is empty at this point, since WriteShared keeps a shared body only then. Holding `old`
    // to the end of the block keeps the bytes behind `data` alive through the append.
    body_ = *old;
    body_.append(data);
    return {};
  }
  body_.append(data);
  return {};
}

platform::Error ResponseRecorder::WriteShared(std::shared_ptr<const std::string> body) {
  if (platform::Error err = BodyAllowed()) return err;
  // At most one of body_ and shared_ holds content. A second piece, even after an empty shared
  // body, goes through Write and is copied.
  if (body_.empty() && !shared_) {
    shared_ = std::move(body);
    return {};
  }
  return Write(*body);
}

// ---- Plain error reply ----

void Fail(ResponseWriter& w, std::string_view message, int status) {
  Headers& h = w.Header();
  // A length set earlier for the intended body would not match the error text.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  // If a ResponseRecorder already has a status, that one stays and the message is appended to
  // whatever body was written before.
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  (void)w.Write(body);
}

// ---- Paths ----

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  // The bound includes path.size(), where substr gives an empty last segment, which is dropped.
  // The step to slash + 1 then ends the loop.
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(pos, slash - pos);
    if (seg.empty() || seg == ".") {
      // dropped
    } else if (seg == "..") {
      // ".." with nothing left to remove is ignored, so "/a/../../b" gives "/b" and cannot climb
      // above the root.
      if (!segments.empty()) segments.pop_back();
    } else {
      segments.push_back(seg);
    }
    pos = slash + 1;
  }
  std::string out;
  for (std::string_view seg : segments) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  // Only a literal final slash counts: "/a/b/" keeps its slash, while "/a/b/.." becomes "/a".
  if (path.back() == '/') out.push_back('/');
  return out;
}

// ---- Router ----

platform::Error Router::Handle(std::string pattern, Handler handler) {
  if (pattern.empty()) return platform::Error("http: invalid pattern");
  if (pattern.front() != '/') {
    return platform::Error("http: invalid pattern " + pattern + ": it must begin with \"/\"");
  }
  if (!handler) return platform::Error("http: nil handler for " + pattern);
  if (patterns_.count(pattern) != 0) {
    return platform::Error("http: multiple registrations for " + pattern);
  }
  if (pattern.back() == '/') {
    // Inserting before the first shorter pattern keeps the longest-first order that Match relies
    // on. With "/a/b/", "/a/" and "/" present, "/a/c/" lands right after "/a/b/".
    auto at = std::find_if(subtrees_.begin(), subtrees_.end(),
                           [&](const std::string& p) { return p.size() < pattern.size(); });
    subtrees_.insert(at, pattern);
  }
  // The move must come after the copy into subtrees_, which still needs the pattern's text.
  patterns_.emplace(std::move(pattern), std::move(handler));
  return {};
}

const Handler* Router::Match(std::string_view path) const {
  // An exact pattern wins over every subtree. The returned pointer refers to the handler inside
  // the map, not to a copy.
  if (auto it = patterns_.find(path); it != patterns_.end()) return &it->second;
  for (const std::string& p : subtrees_) {
    // The first hit is the longest matching prefix. The lookup cannot miss, because Handle enters
    // each subtree pattern in patterns_ too.
    if (path.substr(0, p.size()) == p) return &patterns_.find(p)->second;
  }
  return nullptr;
}

bool Router::ShouldRedirectToSlash(std::string_view path) const {
  if (path.empty() || path.back() == '/') return false;
  // A path registered without the slash is served as it is, even when its slashed form is
  // registered as well.
  if (patterns_.find(path) != patterns_.end()) return false;
  std::string slashed(path);
  slashed.push_back('/');
  return patterns_.find(slashed) != patterns_.end();
}

void Router::ServeHTTP(ResponseWriter& w, const Request& r) const {
  if (r.target == "*") {
    w.Header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  const Handler* h = nullptr;
  if (r.method == "CONNECT") {
    // An authority-form target has no path to clean.
    h = Match(r.path);
  } else {
    const std::string clean = CleanPath(r.path);
    // Testing the missing slash before the unclean form saves a round trip: with "/static/"
    // registered, "//static" goes straight to "/static/" instead of through "/static".
    if (ShouldRedirectToSlash(clean)) {
      RedirectTo(w, r, clean + "/");
      return;
    }
    if (clean != r.path) {
      RedirectTo(w, r, clean);
      return;
    }
    h = Match(r.path);
  }
  if (h == nullptr) {
    Fail(w, "404 page not found", 404);
    return;
  }
  (*h)(w, r);
}

Handler Router::AsHandler() const {
  // The lambda holds a pointer, so copies of the handler all dispatch through this same router.
  return [this](ResponseWriter& w, const Request& r) { ServeHTTP(w, r); };
}

// ---- Errors ----

const std::error_category& Category() {
  // Error categories compare by address, so all codes must share this one object. Its
  // initialization is thread-safe on first use.
  static const HttpCategory category;
  return category;
}

// Together with the is_error_code_enum specialization in http.h, this lets an Errc convert
// implicitly to std::error_code.
std::error_code make_error_code(Errc e) { return {static_cast<int>(e), Category()}; }

}  // namespace platform::http
