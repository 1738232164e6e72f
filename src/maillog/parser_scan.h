// Small scanners over std::string_view shared by the parser's handlers and
// the readers of Postfix's configuration: each consumes what it recognises
// from the front of its argument.
#pragma once

#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

namespace mailgauge::maillog::scan {

inline bool Eat(std::string_view& t, std::string_view prefix) {
  if (!t.starts_with(prefix)) return false;
  t.remove_prefix(prefix.size());
  return true;
}

inline bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A character of a host name as Postfix logs it, and of a program name.
inline bool IsHostChar(char c) { return IsAlnum(c) || c == '-' || c == '.' || c == '_'; }

// The words of `t` between runs of `separators`.
inline std::vector<std::string_view> Words(std::string_view t, std::string_view separators) {
  std::vector<std::string_view> words;
  for (;;) {
    std::size_t start = t.find_first_not_of(separators);
    if (start == std::string_view::npos) return words;
    t.remove_prefix(start);
    std::size_t end = t.find_first_of(separators);
    words.push_back(t.substr(0, end));
    t.remove_prefix(end == std::string_view::npos ? t.size() : end);
  }
}

// The longest queue ID Postfix writes: a long one is 10 characters of time,
// 'z' and the inode number in base 51 (at most 12 for 64 bits); a short one
// at most 5 + 16 hex digits.
inline constexpr std::size_t kMaxQueueId = 23;

// A queue ID and its ": " ("4F1A2B3C: ", long IDs, "NOQUEUE: "); `id` gets
// the ID.
inline bool EatQueueId(std::string_view& t, std::string_view* id = nullptr) {
  std::size_t n = 0;
  while (n < t.size() && n <= kMaxQueueId && IsAlnum(t[n])) ++n;
  if (n < 5 || n > kMaxQueueId || t.size() < n + 2 || t[n] != ':' || t[n + 1] != ' ') return false;
  if (id) *id = t.substr(0, n);
  t.remove_prefix(n + 2);
  return true;
}

// Up to the first `stop` (consumed) or the end.
inline std::string_view Until(std::string_view& t, char stop) {
  std::size_t end = t.find(stop);
  std::string_view head = t.substr(0, end);
  t.remove_prefix(end == std::string_view::npos ? t.size() : end + 1);
  return head;
}

inline bool ParseUint(std::string_view s, std::uint64_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// A non-negative decimal as Postfix writes delays ("0.07", "25", "1e-05").
inline bool ParseDecimal(std::string_view s, double& out) {
  if (s.empty() || s[0] < '0' || s[0] > '9') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace mailgauge::maillog::scan
