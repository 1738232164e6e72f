/*
 * Checks three things about text: whether bytes are well-formed UTF-8 and how long their first
 * sequence is, which code points count as hidden, and which bytes may stand in a token. The UTF-8
 * and hidden-character checks are driven by tables of cases, where a row gives the input and the
 * expected answers. For hidden characters the table holds code points, which a small encoder here
 * turns into bytes, so the check by code point and the check by bytes are held to the same answer.
 * The token test goes through the 256 byte values instead.
 */
#include "platform/text/text.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace platform::text {
namespace {

// Picks the length from the size of the code point, puts the top bits in the lead byte and six
// bits in each byte after it. U+00AD takes the two-byte branch: 0xC0 | 2 gives 0xC2, and 0x80 |
// 0x2D gives 0xAD. Surrogates and values above U+10FFFF are not turned away, so the caller must
// pass valid code points.
std::string Utf8(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

struct Utf8Case {
  std::string text;
  bool valid;
  // It is 0 when the text is empty or starts with a malformed sequence. A text that goes wrong
  // later still has a length here.
  std::size_t first;  // Utf8SequenceLength of the whole text
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. PrintToString
// escapes unprintable bytes, so malformed input does not reach the test log raw.
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, Validity) {
  EXPECT_EQ(IsValidUtf8(GetParam().text), GetParam().valid);
  // This is checked apart from validity because the two can differ: "a\xffz" is invalid as a
  // whole, yet its first sequence is the one byte "a".
  EXPECT_EQ(Utf8SequenceLength(GetParam().text), GetParam().first);
}

// A hex escape takes in as many hex digits as follow it. The "z" after \xa9 and \xff ends the
// escape, where a letter from a to f would become part of it.
INSTANTIATE_TEST_SUITE_P(Texts, Utf8Test,
                         ::testing::Values(Utf8Case{"", true, 0}, Utf8Case{"plain", true, 1},
                                           Utf8Case{"\xe9\x98\x9f\xe5\x88\x97", true, 3},  // 队列
                                           Utf8Case{"\xf0\x9f\x93\xac", true, 4},   // U+1F4EC
                                           Utf8Case{"\xc3\xa9z", true, 2},          // é
                                           Utf8Case{"\xc3", false, 0},              // cut short
                                           Utf8Case{"\xc0\xaf", false, 0},          // overlong "/"
                                           Utf8Case{"\xe0\x80\xaf", false, 0},      // overlong "/"
                                           Utf8Case{"\xed\xa0\x80", false, 0},      // surrogate
                                           Utf8Case{"\xf4\x90\x80\x80", false, 0},  // > U+10FFFF
                                           Utf8Case{"\x80", false, 0},
                                           Utf8Case{"a\xffz", false, 1}));

struct HiddenCase {
  char32_t cp;
  bool hidden;
};

// The cast makes the stream print a number, since C++20 deletes the output of char32_t to a narrow
// stream.
void PrintTo(const HiddenCase& c, std::ostream* os) {
  *os << "U+" << std::hex << std::uppercase << static_cast<std::uint32_t>(c.cp);
}

class HiddenTest : public ::testing::TestWithParam<HiddenCase> {};

// Each code point alone, and as the first of a label value's bytes.
TEST_P(HiddenTest, FormatAndSeparatorsAreHidden) {
  const HiddenCase& c = GetParam();
  EXPECT_EQ(IsHiddenFormatCharacter(c.cp), c.hidden);
  std::string utf8 = Utf8(c.cp);
  // The "x" shows that the length covers the first character only: U+2010 must give 3, not 4, and
  // the hidden U+200B must give 0.
  EXPECT_EQ(Utf8ShownSequenceLength(utf8 + "x"), c.hidden ? 0 : utf8.size());
}

// The ends of the ranges and their neighbours, which must not be hidden.
INSTANTIATE_TEST_SUITE_P(
    CodePoints, HiddenTest,
    ::testing::Values(
        HiddenCase{'a', false}, HiddenCase{0xAC, false}, HiddenCase{0xAD, true},  // soft hyphen
        HiddenCase{0xAE, false}, HiddenCase{0xE9, false}, HiddenCase{0x0600, true},
        HiddenCase{0x0605, true}, HiddenCase{0x0606, false}, HiddenCase{0x061C, true},
        HiddenCase{0x06DD, true}, HiddenCase{0x070F, true}, HiddenCase{0x0890, true},
        HiddenCase{0x08E2, true}, HiddenCase{0x180E, true},   // Mongolian vowel separator
        HiddenCase{0x200A, false}, HiddenCase{0x200B, true},  // zero-width space
        HiddenCase{0x200D, true},                             // zero-width joiner
        HiddenCase{0x200F, true}, HiddenCase{0x2010, false}, HiddenCase{0x2027, false},
        HiddenCase{0x2028, true},                            // line separator
        HiddenCase{0x2029, true},                            // paragraph separator
        HiddenCase{0x202A, true}, HiddenCase{0x202E, true},  // right-to-left override
        HiddenCase{0x202F, false}, HiddenCase{0x205F, false},
        HiddenCase{0x2060, true},  // word joiner
        HiddenCase{0x2064, true}, HiddenCase{0x2065, false}, HiddenCase{0x2066, true},
        HiddenCase{0x206F, true}, HiddenCase{0x2070, false}, HiddenCase{0xFEFE, false},
        HiddenCase{0xFEFF, true},  // byte-order mark
        HiddenCase{0xFFF9, true}, HiddenCase{0xFFFB, true}, HiddenCase{0xFFFC, false},
        HiddenCase{0x110BD, true}, HiddenCase{0x110CD, true}, HiddenCase{0x13430, true},
        HiddenCase{0x1343F, true}, HiddenCase{0x13440, false}, HiddenCase{0x1BCA0, true},
        HiddenCase{0x1BCA3, true}, HiddenCase{0x1D173, true}, HiddenCase{0x1D17A, true},
        HiddenCase{0x1D17B, false}, HiddenCase{0x1F4EC, false}, HiddenCase{0xE0000, false},
        HiddenCase{0xE0001, true},  // language tag
        HiddenCase{0xE0020, true}, HiddenCase{0xE007F, true}, HiddenCase{0xE0080, false},
        HiddenCase{0x10FFFF, false}));

// A result of 0 thus means either hidden or malformed. The second text is the first two bytes of a
// three-byte sequence, the same two that begin U+200B.
TEST(HiddenTest, MalformedStaysMalformed) {
  for (std::string_view s : {"", "\xe2\x80", "\xc0\xaf", "\xed\xa0\x80", "\x80"}) {
    EXPECT_EQ(Utf8ShownSequenceLength(s), 0u) << ::testing::PrintToString(std::string(s));
  }
}

// The set exactly: these 77 characters, and no other of the 256 bytes.
TEST(TokenTest, Rfc7230TokenCharacters) {
  constexpr std::string_view kTchar =
      "!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::size_t accepted = 0;
  // The loop variable is an int because a char could not count to 256. The cast turns the upper
  // half into negative values where char is signed, so those are tried too.
  for (int c = 0; c < 256; ++c) accepted += IsTokenChar(static_cast<char>(c)) ? 1 : 0;
  EXPECT_EQ(accepted, kTchar.size());
  // Together with the equal counts this proves the set: all the listed characters are accepted,
  // and there is no room left for another.
  for (char c : kTchar) EXPECT_TRUE(IsTokenChar(c)) << c;

  EXPECT_TRUE(IsToken("Content-Type"));
  EXPECT_TRUE(IsToken(kTchar));
  EXPECT_FALSE(IsToken(""));
  EXPECT_FALSE(IsToken("a b"));
  EXPECT_FALSE(IsToken("a:b"));
  EXPECT_FALSE(IsToken("a\"b"));
  // The length is given because a view made from the bare literal would end at the NUL and hold
  // just "a", which is a token.
  EXPECT_FALSE(IsToken(std::string_view("a\0b", 3)));
  EXPECT_FALSE(IsToken("caf\xc3\xa9"));
}

}  // namespace
}  // namespace platform::text
