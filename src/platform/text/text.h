// Character classes that several facilities share: the RFC 7230 token (header
// names, media types, parameters) and well-formed UTF-8.
//
//   platform::text::IsToken("Content-Type")        // true
//   platform::text::IsValidUtf8("\xe9\x98\x9f")    // true
//   platform::text::Utf8SequenceLength("\xc0\xaf") // 0: overlong "/"
//
// Thread-safe (pure functions).
#pragma once

#include <cstddef>
#include <string_view>

namespace platform::text {

// ALPHA, DIGIT and !#$%&'*+-.^_`|~
bool IsTokenChar(char c);
// One or more token characters.
bool IsToken(std::string_view s);

// The length of the well-formed UTF-8 sequence that starts `s`: 1 to 4, or 0
// when `s` is empty or starts with a stray, cut-short or overlong sequence, a
// UTF-16 surrogate or a code point past U+10FFFF.
std::size_t Utf8SequenceLength(std::string_view s);
bool IsValidUtf8(std::string_view s);

}  // namespace platform::text
