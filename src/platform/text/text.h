// Character classes that several facilities share: the RFC 7230 token (header
// names, media types, parameters), well-formed UTF-8, and the characters that
// a text shown to a person must not hide.
//
//   platform::text::IsToken("Content-Type")             // true
//   platform::text::IsValidUtf8("\xe9\x98\x9f")         // true
//   platform::text::Utf8SequenceLength("\xc0\xaf")      // 0: overlong "/"
//   platform::text::Utf8ShownSequenceLength("\xe2\x80\x8b")  // 0: zero-width space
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

// Whether `cp` is a format character (Unicode category Cf: the soft hyphen,
// zero-width and bidirectional controls, the byte-order mark, tags...) or the
// line or paragraph separator, U+2028 and U+2029. They show nothing, or break
// a line, so two texts that differ only by them look the same.
bool IsHiddenFormatCharacter(char32_t cp);

// Utf8SequenceLength, and 0 also for the sequence of a character that
// IsHiddenFormatCharacter: for a text a person must be able to tell apart
// from another, such as a label value, where it is refused like a malformed
// sequence.
std::size_t Utf8ShownSequenceLength(std::string_view s);

}  // namespace platform::text
