/*
 * Tests how status codes are taken from defer log text. IsStatusCode judges a single code;
 * ForEachStatus goes through records separated by blank lines and hands one status per finished
 * record to a callback, "unknown" where there is no valid one. The table cases collect these in
 * order and compare the whole list.
 */
#include "spool/defer_log.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mailgauge::spool {
namespace {

// Accepted are a first digit of 2, 4 or 5 and two further numbers of one to three digits, joined
// by dots, with nothing before or after: 4.123.456 passes, 4.1234.1 does not.
TEST(DeferLogTest, StatusCodes) {
  for (const char* good : {"4.4.1", "4.7.0", "5.1.1", "2.0.0", "4.123.456"}) {
    EXPECT_TRUE(IsStatusCode(good)) << good;
  }
  for (const char* bad : {"", "4.4", "4.4.", "3.0.0", "4.1234.1", "4.1.1234", "4.x.1", "4..1",
                          "4.4.1 ", " 4.4.1", "4.4.1\r", "44.1.1", "4,4,1"}) {
    EXPECT_FALSE(IsStatusCode(bad)) << bad;
  }
}

// As a real Postfix writes it: a blank line first, blank lines between.
const std::string kRecord441 =
    "\n<h@refused.example>: connect to 127.0.0.1[127.0.0.1]:1: Connection refused\n"
    "recipient=h@refused.example\noffset=253\ndsn_orig_rcpt=rfc822;h@refused.example\n"
    "status=4.4.1\naction=delayed\nreason=connect to 127.0.0.1[127.0.0.1]:1: Connection "
    "refused\n\n";
// Starts with an empty line and follows a record that ends with one; the extra empty line must not
// count as a record.
const std::string kRecord470 =
    "\n<i@blocked.example>: blocked\nrecipient=i@blocked.example\noffset=331\n"
    "dsn_orig_rcpt=rfc822;i@blocked.example\nstatus=4.7.0\naction=delayed\nreason=blocked\n\n";

// `whole` says that the text reaches the end of the log, so a last record without its blank line
// still counts.
struct LogCase {
  const char* what;
  std::string text;
  bool whole;
  std::vector<std::string> statuses;
};

// GoogleTest finds this by argument lookup and prints the short name instead of the bytes of the
// struct.
void PrintTo(const LogCase& c, std::ostream* os) { *os << c.what; }

class DeferLogStatusTest : public ::testing::TestWithParam<LogCase> {};

TEST_P(DeferLogStatusTest, Statuses) {
  std::vector<std::string> got;
  ForEachStatus(GetParam().text, GetParam().whole,
                [&got](std::string_view s) { got.emplace_back(s); });
  EXPECT_EQ(got, GetParam().statuses);
}

// In the cut case the unfinished record yields nothing at all, not "unknown". The binary text is
// given its length of 16 because its first byte is a NUL, which would otherwise end it.
INSTANTIATE_TEST_SUITE_P(
    Logs, DeferLogStatusTest,
    ::testing::Values(
        LogCase{"real records", kRecord441 + kRecord470, true, {"4.4.1", "4.7.0"}},
        LogCase{"empty", "", true, {}},
        LogCase{"cut inside the last record, not whole",
                kRecord441 + kRecord470.substr(0, 40),
                false,
                {"4.4.1"}},
        LogCase{"the last record without its blank line, whole",
                kRecord441 + "recipient=a@b\nstatus=5.1.1\n",
                true,
                {"4.4.1", "5.1.1"}},
        LogCase{"no status, a bad status, the first status of two",
                "recipient=a@b\nreason=x\n\nstatus=4.4\n\nstatus=4.2.2\nstatus=5.0.0\n\n",
                true,
                {"unknown", "unknown", "4.2.2"}},
        LogCase{"status= only at a line start", "reason=see status=4.4.1\n\n", true, {"unknown"}},
        LogCase{"binary garbage",
                std::string("\x00\xff\x80status=\x01\n\n\xfe\n\n", 16),
                true,
                {"unknown", "unknown"}},
        LogCase{"garbage past the bound, no record ends", std::string(1000, '\xff'), false, {}}));

}  // namespace
}  // namespace mailgauge::spool
