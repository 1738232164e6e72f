#include "platform/text/domain.h"

#include <string>

#include <gtest/gtest.h>

namespace platform::text {
namespace {

// The rule at its own level; tests/metrics/queue_file_test.cpp runs it over
// queue-file envelopes with many more hostile addresses.
TEST(DomainLabelTest, ShowsOnlyACheckedDomain) {
  struct {
    std::string in, label;
  } cases[] = {
      {"Bob@Example.COM.", "example.com"},
      {"\"a@b\"@Quoted.Example", "quoted.example"},
      {"root", "local"},
      {"", "invalid"},
      {"a@", "invalid"},
      {"a@x..", "invalid"},
      {"a@other", "other."},
      {"a@UNKNOWN.", "unknown."},
      {"a@b c", "invalid"},
      {"a@m\xc3\xbcnchen.example", "m\xc3\xbcnchen.example"},
      {"a@ex\xe2\x80\x8b"
       "ample.com",
       "invalid"},  // zero-width space
      {"a@" + std::string(kMaxDomainBytes, 'd'), std::string(kMaxDomainBytes, 'd')},
      {"a@" + std::string(kMaxDomainBytes + 1, 'd'), "invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(DomainLabel(c.in), c.label) << c.in;
}

}  // namespace
}  // namespace platform::text
