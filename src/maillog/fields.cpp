#include "maillog/fields.h"

namespace mailgauge::maillog {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

bool IsKeyChar(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }

// The length of "key=" at the front, or 0.
std::size_t KeyLength(std::string_view t) {
  std::size_t n = 0;
  while (n < t.size() && IsKeyChar(t[n])) ++n;
  return n > 0 && n < t.size() && t[n] == '=' ? n + 1 : 0;
}

// From just after an opening '"' to just after its closing one, or kNone.
std::size_t SkipQuoted(std::string_view t, std::size_t i) {
  while (i < t.size()) {
    char c = t[i++];
    if (c == '"') return i;
    if (c == '\\') {
      if (i == t.size()) return kNone;
      ++i;
    }
  }
  return kNone;
}

// The length of "<...>" at the front, or kNone when it is not closed.
std::size_t BracketedLength(std::string_view t) {
  std::size_t i = 1;
  while (i < t.size()) {
    char c = t[i++];
    if (c == '>') return i;
    if (c == '"' && (i = SkipQuoted(t, i)) == kNone) return kNone;
  }
  return kNone;
}

// The length of a plain value at the front, or kNone when it is malformed.
std::size_t PlainLength(std::string_view t) {
  std::size_t i = 0;
  while (i < t.size()) {
    char c = t[i];
    if (c == ',' || c == ' ') break;
    if (c == '<' || c == '>') return kNone;
    if (c == '"') {
      if ((i = SkipQuoted(t, i + 1)) == kNone) return kNone;
    } else {
      ++i;
    }
  }
  return i;
}

}  // namespace

bool FieldReader::Next(Field& out) {
  if (!ok_) return false;
  std::string_view t = text_;
  if (started_) {
    if (!t.starts_with(", ")) return false;
    t.remove_prefix(2);
  }
  std::size_t key = KeyLength(t);
  if (key == 0) return false;
  std::string_view value = t.substr(key);
  bool bracketed = value.starts_with('<');
  std::size_t n = bracketed ? BracketedLength(value) : PlainLength(value);
  if (n == kNone || (bracketed && n < value.size() && value[n] != ',' && value[n] != ' ')) {
    ok_ = false;
    return false;
  }
  out.key = t.substr(0, key - 1);
  out.value = bracketed ? value.substr(1, n - 2) : value.substr(0, n);
  out.bracketed = bracketed;
  text_ = value.substr(n);
  started_ = true;
  return true;
}

}  // namespace mailgauge::maillog
