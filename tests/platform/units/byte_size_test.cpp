/*
 * Checks that ParseByteSize turns a written size into a count of bytes, or fails with the right
 * message. One table holds texts that parse, with their exact byte counts, and the other holds
 * texts that must fail.
 */
#include "platform/units/byte_size.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace platform::units {
namespace {

struct SizeCase {
  std::string text;
  std::uint64_t bytes;
};

class ByteSizeValidTest : public testing::TestWithParam<SizeCase> {};

TEST_P(ByteSizeValidTest, Parses) {
  Result<std::uint64_t> got = ParseByteSize(GetParam().text);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.value(), GetParam().bytes);
}

// Names with an "i" count in powers of 1024 and the others in powers of 1000: 10MiB is 10 *
// 1,048,576 = 10,485,760, while 10MB is 10,000,000. Case does not matter, and a fraction of a byte
// is dropped, so 1.9999 gives 1. 15EiB still fits in 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ByteSizeValidTest,
    testing::Values(SizeCase{"10MB", 10'000'000}, SizeCase{"10MiB", 10'485'760},
                    SizeCase{"10 mb", 10'000'000}, SizeCase{"10M", 10'000'000},
                    SizeCase{"1,024KB", 1'024'000}, SizeCase{"1.5kb", 1500}, SizeCase{"512", 512},
                    SizeCase{"512b", 512}, SizeCase{"0", 0}, SizeCase{"2.5 KiB ", 2560},
                    SizeCase{"1.9999", 1}, SizeCase{"3GIB", 3ull << 30},
                    SizeCase{"1tb", 1'000'000'000'000}, SizeCase{"1 PiB", 1ull << 50},
                    SizeCase{"15EiB", 15ull << 60}, SizeCase{"18EB", 18'000'000'000'000'000'000ull},
                    SizeCase{"0." + std::string(400, '0') + "1", 0}));

struct ErrorCase {
  std::string text;
  std::string message;  // the whole text, or empty for any number error
};

class ByteSizeErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(ByteSizeErrorTest, Fails) {
  Result<std::uint64_t> got = ParseByteSize(GetParam().text);
  ASSERT_FALSE(got.ok()) << "parsed as " << got.value();
  if (GetParam().message.empty()) {
    // An empty message in the table relaxes the check to this common part of the text.
    EXPECT_NE(got.error().message().find("invalid size"), std::string::npos)
        << got.error().message();
  } else {
    EXPECT_EQ(got.error().message(), GetParam().message);
  }
}

// 16EiB is exactly 2^64, one more than the largest result. The unit is reported in lower case,
// while "too large" repeats the input as written. A leading space is refused, though a trailing
// one parses.
INSTANTIATE_TEST_SUITE_P(
    Errors, ByteSizeErrorTest,
    testing::Values(ErrorCase{"10XB", "unhandled size name: xb"},
                    ErrorCase{"10 K B", "unhandled size name: k b"},
                    ErrorCase{"20EB", "too large: 20EB"}, ErrorCase{"16EiB", "too large: 16EiB"},
                    ErrorCase{std::string(400, '9'), "too large: " + std::string(400, '9')},
                    ErrorCase{" 10MB", ""}, ErrorCase{"-1MB", ""}, ErrorCase{"", ""},
                    ErrorCase{".", ""}, ErrorCase{"1.2.3MB", ""}, ErrorCase{"MB", ""}));

}  // namespace
}  // namespace platform::units
