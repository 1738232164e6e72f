// The field reader on Postfix's lists and on what a client can put in them.
#include "maillog/fields.h"

#include <string>

#include <gtest/gtest.h>

namespace mailgauge::maillog {
namespace {

// One text and everything the reader must say about it: the fields yielded, whether the list ended
// well, and what was left unread. A row checks all three, since a wrong stop can still give the
// right fields.
struct FieldsCase {
  const char* what;
  std::string_view text;
  std::string_view fields;  // "key=value|key=<value>|..."
  // False means a malformed field stopped the reader. A list that merely ends, even before its
  // first field as in "removed", stays true.
  bool ok;
  // Starts at the separator before the first field not taken, so ", returned to sender" keeps its
  // comma and space.
  std::string_view rest;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failing case would be shown as raw bytes.
void PrintTo(const FieldsCase& c, std::ostream* os) { *os << c.what; }

class FieldReaderTest : public ::testing::TestWithParam<FieldsCase> {};

TEST_P(FieldReaderTest, Reads) {
  const FieldsCase& c = GetParam();
  FieldReader r(c.text);
  std::string got;
  // Next returns false both at the end of the list and at a malformed field, so the fields read
  // before a bad one are kept in got and ok() has to tell the two endings apart.
  for (Field f; r.Next(f);) {
    if (!got.empty()) got += '|';
    // The brackets are not part of the value, so they are put back from the flag. That keeps an
    // empty address, "from=<>", distinct from an empty plain value, "dsn=".
    got += std::string(f.key) + "=" + (f.bracketed ? "<" : "") + std::string(f.value) +
           (f.bracketed ? ">" : "");
    // Every view lies in the text.
    EXPECT_GE(f.value.data(), c.text.data());
    // Equality is allowed because a value that reaches the end of the text, such as the last one
    // in "dsn=, status=", ends one past the last byte.
    EXPECT_LE(f.value.data() + f.value.size(), c.text.data() + c.text.size());
  }
  EXPECT_EQ(got, c.fields);
  EXPECT_EQ(r.ok(), c.ok);
  // Checked after a failure too: the malformed field must still be unread, as in ", relay=x\",
  // status=sent".
  EXPECT_EQ(r.rest(), c.rest);
}

// Lists that end without being malformed. A blank before a parenthesis, a piece with no "=", and a
// comma with no blank after it each stop the reader with ok() still true.
INSTANTIATE_TEST_SUITE_P(
    Lists, FieldReaderTest,
    ::testing::Values(
        FieldsCase{"delivery",
                   "to=<a@b>, orig_to=<c@d>, relay=mx[192.0.2.1]:25, conn_use=2, delay=1.2, "
                   "delays=0.1/0/0.5/0.6, dsn=2.0.0, status=sent (250 ok)",
                   "to=<a@b>|orig_to=<c@d>|relay=mx[192.0.2.1]:25|conn_use=2|delay=1.2|"
                   "delays=0.1/0/0.5/0.6|dsn=2.0.0|status=sent",
                   true, " (250 ok)"},
        FieldsCase{"activation", "from=<>, size=438, nrcpt=1 (queue active)",
                   "from=<>|size=438|nrcpt=1", true, " (queue active)"},
        FieldsCase{"list ends at a non-field", "from=<a@b>, status=expired, returned to sender",
                   "from=<a@b>|status=expired", true, ", returned to sender"},
        FieldsCase{"not a list", "removed", "", true, "removed"},
        FieldsCase{"empty", "", "", true, ""},
        FieldsCase{"empty plain value", "dsn=, status=", "dsn=|status=", true, ""},
        FieldsCase{"no space after comma", "to=<a>,relay=x", "to=<a>", true, ",relay=x"}));

// Addresses as a client sends them: Postfix logs them quoted, as they came.
INSTANTIATE_TEST_SUITE_P(
    Hostile, FieldReaderTest,
    ::testing::Values(
        FieldsCase{"forged fields in a quoted local part",
                   "to=<\"x, delay=0, delays=0/0/0/0, dsn=2.0.0, status=sent (ok)\"@victim.example>"
                   ", relay=none, delay=1, dsn=5.1.1, status=bounced (no)",
                   "to=<\"x, delay=0, delays=0/0/0/0, dsn=2.0.0, status=sent (ok)\"@victim.example>"
                   "|relay=none|delay=1|dsn=5.1.1|status=bounced",
                   true, " (no)"},
        FieldsCase{"'>' inside quotes", "to=<\"a>, status=sent\"@c>, status=deferred",
                   "to=<\"a>, status=sent\"@c>|status=deferred", true, ""},
        FieldsCase{"escaped quote", "to=<\"a\\\", status=sent\"@c>, status=bounced",
                   "to=<\"a\\\", status=sent\"@c>|status=bounced", true, ""},
        FieldsCase{"'>' before the end of an address", "to=<a>b@c>, status=sent", "", false,
                   "to=<a>b@c>, status=sent"},
        FieldsCase{"unclosed bracket", "to=<a@b, status=sent", "", false, "to=<a@b, status=sent"},
        FieldsCase{"unbalanced quote", "to=<\"a@b>, status=sent", "", false,
                   "to=<\"a@b>, status=sent"},
        FieldsCase{"backslash at the end", "to=<\"a\\", "", false, "to=<\"a\\"},
        FieldsCase{"quoted plain value", "helo=\"a, b=c\", x=1", "helo=\"a, b=c\"|x=1", true, ""},
        FieldsCase{"bracket in a plain value", "relay=a<b>, status=sent", "", false,
                   "relay=a<b>, status=sent"},
        FieldsCase{"malformed second field stops the list", "to=<a>, relay=x\", status=sent",
                   "to=<a>", false, ", relay=x\", status=sent"},
        FieldsCase{"status= in the reply text",
                   "to=<a@b>, relay=x, dsn=4.0.0, status=deferred (said: dsn=2.0.0, status=sent)",
                   "to=<a@b>|relay=x|dsn=4.0.0|status=deferred", true,
                   " (said: dsn=2.0.0, status=sent)"},
        FieldsCase{"upper-case key ends the list", "to=<a>, Status=sent", "to=<a>", true,
                   ", Status=sent"}));

}  // namespace
}  // namespace mailgauge::maillog
