/*
 * Tests bytes against the token alphabet and walks UTF-8 text one sequence at a time. The UTF-8
 * functions rest on one decoder that yields both a length and a code point, and they differ in
 * which of the two they use. Zero is their shared signal for refusal, so a loop that steps by the
 * returned length must test for it first or it would never advance.
 */
#include "platform/text/text.h"

#include <algorithm>

namespace platform::text {

bool IsTokenChar(char c) {
  constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != '\0' && kExtra.find(c) != std::string_view::npos);
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

namespace {

// The length of the well-formed sequence that starts `s`, and its code point
// in `cp`; 0 as Utf8SequenceLength.
std::size_t DecodeUtf8(std::string_view s, char32_t& cp) {
  if (s.empty()) return 0;
  auto b0 = static_cast<unsigned char>(s[0]);
  cp = b0;
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  char32_t min = 0;
  // The lead byte fixes the length and gives its low bits to cp; a continuation byte, or 0xF8 and
  // up, starts nothing. For E9 98 9F, cp goes 0x9, 0x258, 0x961F.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The bit patterns alone let these through: C0 AF decodes to 0x2F, below the two-byte minimum
  // 0x80, so it is refused.
  if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
  return len;
}

struct Range {
  char32_t first;
  char32_t last;
};

// Category Cf as of Unicode 15, and the two separators (Zl, Zp).
constexpr Range kHidden[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

}  // namespace

std::size_t Utf8SequenceLength(std::string_view s) {
  char32_t cp = 0;
  return DecodeUtf8(s, cp);
}

bool IsValidUtf8(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = Utf8SequenceLength(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

bool IsHiddenFormatCharacter(char32_t cp) {
  // Spares ASCII the table walk; right only while the first range is the lowest.
  if (cp < kHidden[0].first) return false;
  return std::any_of(std::begin(kHidden), std::end(kHidden),
                     [cp](const Range& r) { return cp >= r.first && cp <= r.last; });
}

std::size_t Utf8ShownSequenceLength(std::string_view s) {
  char32_t cp = 0;
  std::size_t n = DecodeUtf8(s, cp);
  // The length is tested first because cp may hold a partial value when it is 0.
  return n != 0 && IsHiddenFormatCharacter(cp) ? 0 : n;
}

}  // namespace platform::text
