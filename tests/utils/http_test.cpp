/*
 * Holds `ValidateURI` to a table of accepted and refused addresses, comparing only the start of
 * each error, and then to a few complete messages. The table covers many inputs cheaply; the exact
 * texts pin down what a prefix leaves open, such as the scheme named or the offset reported.
 */
#include "utils/http.h"

#include <string>

#include <gtest/gtest.h>

namespace mailgauge::utils {
namespace {

struct Case {
  std::string uri;
  // Empty when accepted; else the start of the error text.
  std::string error;
};

class ValidateURITest : public testing::TestWithParam<Case> {};

TEST_P(ValidateURITest, AcceptsOrRefuses) {
  platform::Error err = ValidateURI(GetParam().uri);
  if (GetParam().error.empty()) {
    EXPECT_FALSE(err) << err.message();
  } else {
    // Only as many characters as the case gives are compared, so "unsupported scheme: " would also
    // match a message that goes on to name a scheme.
    EXPECT_EQ(err.message().substr(0, GetParam().error.size()), GetParam().error) << err.message();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ValidateURITest,
    testing::Values(
        Case{"http://localhost:9154/metrics", ""}, Case{"https://example.org", ""},
        Case{"HTTPS://EXAMPLE.ORG/", ""}, Case{"HtTp://a", ""}, Case{"http:", ""},
        Case{"http://", ""}, Case{"http://[::1]:9154/x?y=1#z", ""}, Case{"http://a/%41%7e", ""},
        Case{"ftp://example.org", "unsupported scheme: ftp"},
        Case{"FTP://example.org", "unsupported scheme: ftp"},
        Case{"/metrics", "unsupported scheme: "}, Case{"*", "unsupported scheme: "},
        Case{"localhost:9154", "unsupported scheme: localhost"}, Case{"", "invalid URI format: "},
        Case{"metrics", "invalid URI format: "}, Case{":9154", "invalid URI format: "},
        Case{"http://a/\x01", "invalid URI format: "},
        Case{std::string("http://a/\0", 10), "invalid URI format: "},
        Case{"http://a/x y", "invalid URI format: "}, Case{"http://a/%zz", "invalid URI format: "},
        Case{"http://a/%4", "invalid URI format: "}, Case{"http://[::1/", "invalid URI format: "},
        Case{"http://host:port/", "invalid URI format: "}));

TEST(ValidateURI, ExactTexts) {
  EXPECT_EQ(ValidateURI("ftp://x").message(), "unsupported scheme: ftp");
  EXPECT_EQ(ValidateURI("/metrics").message(), "unsupported scheme: ");
  EXPECT_EQ(ValidateURI("").message(), R"(invalid URI format: parse "": empty url)");
  // Offsets count from 0: the percent sign is at 9, so 10 is the first "z".
  EXPECT_EQ(ValidateURI("http://a/%zz").message(),
            R"(invalid URI format: parse "http://a/%zz": invalid character at offset 10)");
  // The raw string expects the newline as a backslash and an "n", so the message stays on one
  // line.
  EXPECT_EQ(ValidateURI("http://a\n").message(),
            R"(invalid URI format: parse "http://a\n": invalid control character in URL)");
}

}  // namespace
}  // namespace mailgauge::utils
