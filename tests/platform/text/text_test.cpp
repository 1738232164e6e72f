#include "platform/text/text.h"

#include <string>

#include <gtest/gtest.h>

namespace platform::text {
namespace {

struct Utf8Case {
  std::string text;
  bool valid;
  std::size_t first;  // Utf8SequenceLength of the whole text
};

void PrintTo(const Utf8Case& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, Validity) {
  EXPECT_EQ(IsValidUtf8(GetParam().text), GetParam().valid);
  EXPECT_EQ(Utf8SequenceLength(GetParam().text), GetParam().first);
}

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

// The set exactly: these 77 characters, and no other of the 256 bytes.
TEST(TokenTest, Rfc7230TokenCharacters) {
  constexpr std::string_view kTchar =
      "!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::size_t accepted = 0;
  for (int c = 0; c < 256; ++c) accepted += IsTokenChar(static_cast<char>(c)) ? 1 : 0;
  EXPECT_EQ(accepted, kTchar.size());
  for (char c : kTchar) EXPECT_TRUE(IsTokenChar(c)) << c;

  EXPECT_TRUE(IsToken("Content-Type"));
  EXPECT_TRUE(IsToken(kTchar));
  EXPECT_FALSE(IsToken(""));
  EXPECT_FALSE(IsToken("a b"));
  EXPECT_FALSE(IsToken("a:b"));
  EXPECT_FALSE(IsToken("a\"b"));
  EXPECT_FALSE(IsToken(std::string_view("a\0b", 3)));
  EXPECT_FALSE(IsToken("caf\xc3\xa9"));
}

}  // namespace
}  // namespace platform::text
