/*
 * Checks that YAML text decodes into C++ variables bound through a Record, and that Encode and
 * LineOf agree with the decoder. RecordOf ties YAML keys to the fields of a Cfg, a test decodes
 * through that record, and the Cfg is then compared with an expected value. Expected values start
 * from kDefaults, because decoding leaves alone what the text does not mention, or from kZero,
 * which is what a null document gives. Error messages are compared mostly word for word, so a
 * change of wording in the decoder has to be made here too.
 */
#include "platform/yaml/yaml.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform::yaml {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A record shaped like the daemon's configuration.
struct Log {
  // The defaults in this struct are non-empty and non-zero, so a field left alone can be told from
  // one that a null cleared.
  std::string level = "debug";
  std::string path = "/var/log/x.log";
  std::string size = "10MB";
  // Seven days, held as 604800000000000 nanoseconds.
  nanoseconds age = hours(168);
  // Compares member by member, so a new field joins the comparison by itself, while PrintTo has to
  // be extended by hand.
  bool operator==(const Log&) const = default;
};

struct Cfg {
  Log log;
  std::string address = "127.0.0.1";
  std::int64_t port = 8080;
  std::string path = "/metrics";
  // The default is also the zero value, so clearing this field cannot be seen in a comparison.
  // TruthWords gets round that by choosing the starting value itself.
  bool insecure = false;
  bool operator==(const Cfg&) const = default;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// Cfg. Without it a failed comparison would not show readable fields. The age is printed as a
// count of nanoseconds.
void PrintTo(const Cfg& c, std::ostream* os) {
  *os << "{log{" << c.log.level << "," << c.log.path << "," << c.log.size << ","
      << c.log.age.count() << "}," << c.address << "," << c.port << "," << c.path << ","
      << c.insecure << "}";
}

// The record refers to the fields of c rather than holding values of its own: decoding writes
// through it and encoding reads through it. So c must outlive the record. Some keys differ from
// the field names, such as log_path for log.path and metricsPath for path.
Record RecordOf(Cfg& c) {
  // The name given here turns up in messages, as in "cannot unmarshal !!str `verbose` into Log",
  // so renaming it breaks expected texts.
  Record log("Log");
  log.Text("level", c.log.level)
      .Text("log_path", c.log.path)
      .Text("max_size", c.log.size)
      .Duration("max_age", c.log.age);
  Record record("Cfg");
  // The inner record is complete by now and is moved in, so it must not be used afterwards.
  record.Nested("log", std::move(log))
      .Text("address", c.address)
      .Integer("port", c.port)
      .Text("metricsPath", c.path)
      .Switch("insecure", c.insecure);
  return record;
}

// Builds an expected value from the defaults plus one change, so that a table row states just what
// the text should alter.
Cfg With(const std::function<void(Cfg&)>& change) {
  Cfg c;
  change(c);
  return c;
}

const Cfg kDefaults;
// The initialisers are positional and must follow the declaration order of Cfg and Log. The inner
// {} is a duration of zero.
const Cfg kZero = With([](Cfg& c) { c = Cfg{{"", "", "", {}}, "", 0, "", false}; });

struct Case {
  std::string name;
  std::string text;
  // Checked on failure as well: in QuotedPortIsText the port is refused, yet the address on the
  // next line is still set.
  Cfg want;
  // Empty when the decoding succeeds.
  std::string error = "";
};

class Decoding : public testing::TestWithParam<Case> {};

// Message and record are both checked for each row. A successful decode has an empty message, so
// the default error text stands for success, and a wrong message does not hide a wrong value.
TEST_P(Decoding, FollowsTheRules) {
  Cfg c;
  Error err = Decode(GetParam().text, RecordOf(c));
  EXPECT_EQ(err.message(), GetParam().error);
  EXPECT_EQ(c, GetParam().want);
}

// Adds the prefix shared by problems found after parsing. Several problems are joined with "; " in
// line order; syntax errors carry a different prefix and are written out in full.
std::string Mismatch(std::string problems) { return "yaml: unmarshal errors: " + problems; }

// Null clears a field or section, while a missing key or an empty map leaves what was there. A
// mismatch skips that value alone; a repeated key drops both values, so port 1 then port 2 leaves
// 8080. A syntax error sets nothing, even from lines before it. For max_age a bare integer counts
// nanoseconds, whereas text needs a unit: 1h30m is taken, a quoted 3600 is not. Row names become
// part of the test names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Decoding,
    testing::Values(
        Case{"EmptyText", "", kDefaults},
        Case{"OnlyComments", "# nothing here\n\n   # still nothing\n", kDefaults},
        Case{"NullDocument", "---\n", kZero}, Case{"TildeDocument", "~\n", kZero},
        Case{"NullWordDocument", "--- null\n", kZero},
        Case{"OnlyPort", "port: 9100\n", With([](Cfg& c) { c.port = 9100; })},
        Case{"QuotedPortIsText", "port: \"9100\"\naddress: 0.0.0.0\n",
             With([](Cfg& c) { c.address = "0.0.0.0"; }),
             Mismatch("line 1: cannot unmarshal !!str `9100` into int64")},
        Case{"LogWithoutValue", "log:\nport: 1\n", With([](Cfg& c) {
               // A key with nothing after it is null, which clears the four log fields. Compare
               // LogEmptyMap, where {} keeps them.
               c.log = {"", "", "", {}};
               c.port = 1;
             })},
        Case{"LogNull", "log: ~\n", With([](Cfg& c) {
               c.log = {"", "", "", {}};
             })},
        Case{"LogPartly", "log:\n  level: info\n", With([](Cfg& c) { c.log.level = "info"; })},
        Case{"LogEmptyMap", "log: {}\n", kDefaults},
        Case{"EmptyValues", "address:\nport: ~\nmetricsPath: null\ninsecure: Null\n",
             With([](Cfg& c) {
               // The text uses four spellings of null: nothing, ~, null and Null. The switch is
               // cleared too, but it was false already, so it needs no line here.
               c.address = "";
               c.port = 0;
               c.path = "";
             })},
        Case{"KeysMatchExactly", "Port: 1\nPORT: 2\nmetricspath: /x\nmetrics_path: /y\n",
             kDefaults},
        Case{"UnknownKeysIgnored", "scrape_uri: http://x\nother: [1, {a: b}]\nport: 2\n",
             With([](Cfg& c) { c.port = 2; })},
        Case{"QuotedKey", "\"port\": 3\n", With([](Cfg& c) { c.port = 3; })},
        Case{"MaxAgeCount", "log:\n  max_age: 3600\n",
             With([](Cfg& c) { c.log.age = nanoseconds(3600); })},
        Case{"MaxAgeText", "log:\n  max_age: 1h30m\n",
             With([](Cfg& c) { c.log.age = minutes(90); })},
        Case{"MaxAgeQuoted", "log:\n  max_age: \"90s\"\n",
             With([](Cfg& c) { c.log.age = seconds(90); })},
        Case{"MaxAgeZero", "log:\n  max_age: 0\n", With([](Cfg& c) { c.log.age = {}; })},
        Case{"MaxAgeNegative", "log:\n  max_age: -1h\n",
             With([](Cfg& c) { c.log.age = hours(-1); })},
        Case{"MaxAgeWords", "log:\n  level: info\n  max_age: one week\n",
             With([](Cfg& c) { c.log.level = "info"; }),
             Mismatch("line 3: cannot unmarshal !!str `one week` into duration")},
        Case{"MaxAgeQuotedCount", "log:\n  max_age: \"3600\"\n", kDefaults,
             Mismatch("line 2: cannot unmarshal !!str `3600` into duration")},
        Case{"MaxAgeFloat", "log:\n  max_age: 1.5\n", kDefaults,
             Mismatch("line 2: cannot unmarshal !!float `1.5` into duration")},
        Case{"MaxAgeBool", "log:\n  max_age: yes\n", kDefaults,
             Mismatch("line 2: cannot unmarshal !!bool `yes` into duration")},
        Case{"MaxAgeOverflow", "log:\n  max_age: 9223372036854775808\n", kDefaults,
             Mismatch("line 2: cannot unmarshal !!int `9223372036854775808` into duration")},
        Case{"PortSigned", "port: -1\n", With([](Cfg& c) { c.port = -1; })},
        Case{"PortPlus", "port: +80\n", With([](Cfg& c) { c.port = 80; })},
        Case{"PortHex", "port: 0x1F90\n", kDefaults,
             Mismatch("line 1: cannot unmarshal !!str `0x1F90` into int64")},
        Case{"PortFloat", "port: 9100.0\n", kDefaults,
             Mismatch("line 1: cannot unmarshal !!float `9100.0` into int64")},
        Case{"PortOverflow", "port: 99999999999999999999\n", kDefaults,
             Mismatch("line 1: cannot unmarshal !!int `99999999999999999999` into int64")},
        Case{"PortSequence", "port: [1]\n", kDefaults,
             Mismatch("line 1: cannot unmarshal !!seq into int64")},
        Case{"PortTaggedInt", "port: !!int \"9100\"\n", With([](Cfg& c) { c.port = 9100; })},
        Case{"TextAsWritten", "address: 8080\nmetricsPath: yes\n", With([](Cfg& c) {
               // A text field takes a plain scalar as written: 8080 is not treated as a number
               // here, nor yes as a switch.
               c.address = "8080";
               c.path = "yes";
             })},
        Case{"TextQuotedTilde", "address: \"~\"\n", With([](Cfg& c) { c.address = "~"; })},
        Case{"TextBlock", "metricsPath: |\n  /m\n", With([](Cfg& c) { c.path = "/m\n"; })},
        Case{"TextMap", "address: {a: 1}\n", kDefaults,
             Mismatch("line 1: cannot unmarshal !!map into string")},
        Case{"LogScalar", "log: verbose\nport: 1\n", With([](Cfg& c) { c.port = 1; }),
             Mismatch("line 1: cannot unmarshal !!str `verbose` into Log")},
        Case{"InsecureQuoted", "insecure: \"true\"\n", kDefaults,
             Mismatch("line 1: cannot unmarshal !!str `true` into bool")},
        Case{"InsecureNumber", "insecure: 1\n", kDefaults,
             Mismatch("line 1: cannot unmarshal !!int `1` into bool")},
        Case{"InsecureMixedCase", "insecure: tRUE\n", kDefaults,
             Mismatch("line 1: cannot unmarshal !!str `tRUE` into bool")},
        Case{"EveryMismatchInLineOrder", "port: x\nlog:\n  max_age: bad\ninsecure: maybe\n",
             kDefaults,
             Mismatch("line 1: cannot unmarshal !!str `x` into int64; line 3: cannot unmarshal "
                      "!!str `bad` into duration; line 4: cannot unmarshal !!str `maybe` into "
                      "bool")},
        Case{
            "LongValueCut",
            "port: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n",
            kDefaults,
            Mismatch("line 1: cannot unmarshal !!str `aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa...` "
                     "into int64")},
        Case{"DuplicateKeyKeepsPrior", "port: 1\naddress: a\nport: 2\n",
             With([](Cfg& c) { c.address = "a"; }),
             Mismatch("line 3: mapping key \"port\" already defined at line 1")},
        Case{"TopLevelScalar", "hello\n", kDefaults,
             Mismatch("line 1: cannot unmarshal !!str `hello` into Cfg")},
        Case{"TopLevelSequence", "- port: 1\n", kDefaults,
             Mismatch("line 1: cannot unmarshal !!seq into Cfg")},
        Case{"FirstDocumentOnly", "port: 1\n---\nport: 2\n", With([](Cfg& c) { c.port = 1; })},
        Case{"LaterDocumentNotParsed", "port: 1\n---\n{[\n", With([](Cfg& c) { c.port = 1; })},
        Case{"Aliases", "base: &b 9100\nport: *b\nd: &d {level: info}\nlog: *d\n", With([](Cfg& c) {
               // The port comes from the scalar anchored as b and the log section from the map
               // anchored as d. The keys that carry the anchors, base and d, are unknown and
               // ignored.
               c.port = 9100;
               c.log.level = "info";
             })},
        Case{"SelfReferenceElsewhere", "a: &a [*a]\nport: 1\n", With([](Cfg& c) { c.port = 1; })},
        Case{"CarriageReturns", "port: 9100\r\naddress: x\r\n", With([](Cfg& c) {
               // The carriage return belongs to the line end, so it neither spoils the number nor
               // ends up in the address.
               c.port = 9100;
               c.address = "x";
             })},
        Case{"ByteOrderMark", "\xEF\xBB\xBFport: 9100\n", With([](Cfg& c) { c.port = 9100; })},
        Case{"SyntaxErrorSetsNothing", "address: x\nport: 1\n  bad: [\n", kDefaults,
             "yaml: line 3, column 6: illegal map value"},
        Case{"UnclosedFlow", "port: [1\naddress: x\n", kDefaults,
             "yaml: line 2, column 8: end of sequence flow not found"},
        Case{"UndefinedAlias", "port: *nowhere\n", kDefaults,
             "yaml: line 1, column 7: the referenced anchor is not defined"},
        Case{"TabIndentation", "log:\n\tlevel: x\n", kDefaults,
             "yaml: line 2, column 7: illegal map value"}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// The word is pasted unquoted after the key, so it may carry a tag, as "!!bool true" does.
struct TruthCase {
  std::string word;
  bool want;
};

class TruthWords : public testing::TestWithParam<TruthCase> {};

TEST_P(TruthWords, SetTheSwitch) {
  Cfg c;
  // Start from the opposite value, or a decode that did nothing could pass. For "off" the switch
  // starts as true and must end as false.
  c.insecure = !GetParam().want;
  Error err = Decode("insecure: " + GetParam().word + "\n", RecordOf(c));
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(c.insecure, GetParam().want);
}

// Each word is accepted in lower case, capitalised or in upper case. Other mixtures are text:
// InsecureMixedCase in the table above has tRUE refused. No name generator is given, so GoogleTest
// numbers these tests by position.
INSTANTIATE_TEST_SUITE_P(
    Table, TruthWords,
    testing::Values(TruthCase{"y", true}, TruthCase{"Y", true}, TruthCase{"yes", true},
                    TruthCase{"Yes", true}, TruthCase{"YES", true}, TruthCase{"true", true},
                    TruthCase{"True", true}, TruthCase{"TRUE", true}, TruthCase{"on", true},
                    TruthCase{"On", true}, TruthCase{"ON", true}, TruthCase{"n", false},
                    TruthCase{"N", false}, TruthCase{"no", false}, TruthCase{"No", false},
                    TruthCase{"NO", false}, TruthCase{"false", false}, TruthCase{"False", false},
                    TruthCase{"FALSE", false}, TruthCase{"off", false}, TruthCase{"Off", false},
                    TruthCase{"OFF", false}, TruthCase{"!!bool true", true}));

// With kEOF, text that holds no document is reported as an error of its own kind, and the record
// stays as it was. Without that argument the same sort of text succeeds, as in the EmptyText and
// OnlyComments rows.
TEST(Decode, StreamWithoutDocumentIsEOF) {
  for (std::string text : {"", "# only a comment\n", "\n\n"}) {
    Cfg c;
    Error err = Decode(text, RecordOf(c), EmptyInput::kEOF);
    EXPECT_EQ(err.message(), "EOF");
    EXPECT_TRUE(err.Is(Errc::kEOF));
    EXPECT_EQ(c, kDefaults);
  }
  Cfg c;
  // The marker alone does start a document, a null one, so it clears the record and is not an end
  // of input.
  EXPECT_FALSE(Decode("---\n", RecordOf(c), EmptyInput::kEOF));
  EXPECT_EQ(c, kZero);
}

TEST(Decode, ErrorsCarryTheirKind) {
  Cfg c;
  EXPECT_TRUE(Decode("port: [\n", RecordOf(c)).Is(Errc::kSyntax));
  EXPECT_TRUE(Decode("port: x\n", RecordOf(c)).Is(Errc::kTypeMismatch));
  // These brackets are never closed, yet the kind is kTooDeep and not kSyntax: the depth limit of
  // 64 is applied before the parser could complain.
  EXPECT_TRUE(Decode(std::string(100, '['), RecordOf(c)).Is(Errc::kTooDeep));
}

// Nesting that would run yaml-cpp's recursive parser out of stack is refused
// before parsing; ordinary depth still decodes.
TEST(Decode, DeepNestingIsRefusedBeforeParsing) {
  std::string block;
  // Each "- " opens a sequence inside the one before, so a single line nests 100000 levels without
  // any bracket.
  for (int i = 0; i < 100000; ++i) block += "- ";
  std::string indented;
  // Line i is indented by i spaces, so each key is a child of the one above and the nesting
  // reaches 200 maps.
  for (int i = 0; i < 200; ++i) indented += std::string(static_cast<std::size_t>(i), ' ') + "a:\n";
  // The last text is well formed, with 70 brackets opened and closed, so depth is the sole ground
  // for refusing it. Its port must stay at the default although it comes before the deep part.
  for (const std::string& text :
       {std::string(1000000, '['), std::string(200000, '{'), block, indented,
        "port: 1\nx: " + std::string(70, '[') + std::string(70, ']') + "\n"}) {
    Cfg c;
    Error err = Decode(text, RecordOf(c));
    EXPECT_EQ(err.message(), "yaml: document nested deeper than 64 levels");
    EXPECT_EQ(c, kDefaults);
  }
  // The 40 bracket levels and the 20 indented maps sit next to each other, not inside one another,
  // and both stay below the limit.
  std::string ok = "port: 1\nx: " + std::string(40, '[') + std::string(40, ']') + "\n";
  for (int i = 0; i < 20; ++i) ok += std::string(static_cast<std::size_t>(i), ' ') + "b:\n";
  Cfg c;
  EXPECT_FALSE(Decode(ok, RecordOf(c)));
  EXPECT_EQ(c.port, 1);
}

// yaml-cpp shares an anchored node among its aliases, so these load in a
// moment, but written out they are megabytes, or have no end: refused before
// anything is set. Aliases as such are fine.
TEST(Decode, AliasExpansionIsBounded) {
  // A round 1000 bytes makes the expanded sizes below easy to work out.
  const std::string kText = std::string(1000, 'x');
  std::string anchored = "port: 1\ns: &s " + kText + "\n";
  std::string repeated = anchored + "list: [";
  // 2000 aliases of 1000 bytes come to about 2000000 bytes, above the limit of 1048576. The key
  // list is unknown to the record, so ignored parts count towards the size too.
  for (int i = 0; i < 2000; ++i) repeated += "*s, ";
  std::string nested = anchored + "a0: &a0 [*s, *s]\n";
  // Each level refers twice to the one before, so the size doubles: a0 stands for 2 copies of the
  // text, a1 for 4, and a39 for 2 to the power of 40. The written document remains small.
  for (int i = 1; i < 40; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    nested +=
        "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev + ", " + prev + "]\n";
  }
  // The third text has an alias to the sequence that contains it, so expanding it would never end.
  // SelfReferenceElsewhere shows that a cycle with nothing else in it is accepted.
  for (const std::string& bomb : {repeated + "]\n", nested, anchored + "a: &a [*s, *a, *a]\n"}) {
    Cfg c;
    Error err = Decode(bomb, RecordOf(c));
    EXPECT_EQ(err.message(),
              "yaml: document larger than 1048576 bytes once its aliases are expanded");
    EXPECT_TRUE(err.Is(Errc::kTooLarge));
    EXPECT_EQ(c, kDefaults);
  }

  std::string fits = anchored + "list: [";
  // 900 aliases make about 900000 bytes. The anchored text and one more alias for the address
  // still leave the total below the limit.
  for (int i = 0; i < 900; ++i) fits += "*s, ";
  Cfg c;
  Error err = Decode(fits + "]\naddress: *s\n", RecordOf(c));
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(c.port, 1);
  EXPECT_EQ(c.address, kText);
}

TEST(Decode, JunkIsRefusedAndSetsNothing) {
  std::string junk;
  // 7919 is odd, so the products run through all 256 byte values before repeating, 16 times in
  // 4096 bytes. The sequence is fixed, which makes a failure repeatable.
  for (int i = 0; i < 4096; ++i) junk += static_cast<char>((i * 7919) % 256);
  // The lengths are given because these strings contain zero bytes; without them the constructor
  // would stop at the first one. The last text opens with a valid port line, which must not be
  // applied either.
  for (const std::string& text :
       {junk, std::string("\0\0port: 1", 9), std::string("\xff\xfe\x00p", 4),
        std::string("port: 1\n\x01\x02: [\n")}) {
    Cfg c;
    Error err = Decode(text, RecordOf(c));
    EXPECT_TRUE(err) << "decoded junk";
    EXPECT_EQ(c, kDefaults);
  }
}

// Checks and strictness belong to the record that declares them: the outer
// record still ignores keys it lacks, a refused value keeps its field, and a
// null value clears without being checked.
TEST(Decode, TextMapKeepsOrderAndRefusesWhatIsNotAFlatMap) {
  using Map = std::vector<std::pair<std::string, std::string>>;
  struct {
    const char* text;
    // A list of pairs and not a sorted map, so that order is compared: b before a must come out as
    // b before a.
    Map want;
    const char* error;
  } cases[] = {
      {"users: {b: 2, a: x}\n", {{"b", "2"}, {"a", "x"}}, ""},
      {"users: ~\n", {}, ""},
      {"users: [a]\n", {{"kept", "1"}}, "line 1: cannot unmarshal !!seq into map[string]string"},
      {"users: {a: [1]}\n", {{"kept", "1"}}, "line 1: cannot unmarshal !!seq into string"},
      {"users:\n  a: 1\n  a: 2\n", {{"kept", "1"}}, "line 3: mapping key \"a\" already defined"},
  };
  for (const auto& c : cases) {
    // Starting with one entry separates the outcomes: a refused value leaves it in place, while
    // null or a valid map replaces it.
    Map users{{"kept", "1"}};
    Record record("R");
    record.TextMap("users", users);
    Error err = Decode(c.text, record);
    // The expected error is a fragment searched for in the message, without the common prefix, so
    // an empty one needs this separate branch: an empty string would be found in any message.
    if (*c.error == '\0') {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
    }
    EXPECT_EQ(users, c.want) << c.text;
  }
}

TEST(Decode, ChecksAndStrictRecordsAreLocal) {
  struct Section {
    std::vector<std::string> names{"kept"};
    std::string path = "/kept";
  };
  // A check returns the complaint, or an empty string to accept the value. find gives 0 just when
  // the first character is x, so "xp" is refused and "/p" passes.
  auto no_x = [](const std::string& v) { return v.find('x') == 0 ? "starts with x" : ""; };
  // This check sees the list as a whole, so two names pass and three are refused. Both branches
  // build a std::string to give the lambda one return type.
  auto short_list = [](const std::vector<std::string>& v) {
    return v.size() > 2 ? std::string("too long") : std::string();
  };
  auto record = [&](Section& s, std::int64_t& port) {
    Record inner("Section");
    // Strict applies to this record alone: "other" inside the section is an error, while "unknown"
    // beside the section is ignored by the outer record.
    inner.Strict().TextList("names", s.names, short_list).Text("path", s.path, no_x);
    Record outer("Outer");
    outer.Nested("section", std::move(inner)).Integer("port", port);
    return outer;
  };
  // In the second row the list, the path and the unknown key each fail on their own line, and all
  // three are reported in one message. In the last row one bad element refuses the entire list, so
  // the valid "a" is not kept.
  struct {
    const char* text;
    std::vector<std::string> names;
    std::string path;
    const char* error;
  } cases[] = {
      {"unknown: 1\nsection: {names: [a, b], path: /p}\nport: 2\n", {"a", "b"}, "/p", ""},
      {"section:\n  names: [a, b, c]\n  path: xp\n  other: 1\nport: 2\n",
       {"kept"},
       "/kept",
       "yaml: unmarshal errors: line 2: too long; line 3: starts with x; "
       "line 4: field other not found in type Section"},
      {"section: {names: ~, path: ~}\nport: 2\n", {}, "", ""},
      {"section: {names: a}\nport: 2\n",
       {"kept"},
       "/kept",
       "yaml: unmarshal errors: line 1: cannot unmarshal !!str `a` into []string"},
      {"section: {names: [a, {b: c}]}\nport: 2\n",
       {"kept"},
       "/kept",
       "yaml: unmarshal errors: line 1: cannot unmarshal !!map into string"},
  };
  for (const auto& c : cases) {
    Section s;
    std::int64_t port = 0;
    Error err = Decode(c.text, record(s, port));
    EXPECT_EQ(err.message(), c.error) << c.text;
    EXPECT_EQ(s.names, c.names) << c.text;
    EXPECT_EQ(s.path, c.path) << c.text;
    // The port follows the section in each text, so this shows that problems inside the section do
    // not stop the decoding of later keys.
    EXPECT_EQ(port, 2) << c.text;
  }
}

// The flag bound by Given becomes true when the section's key is present, even with a null or
// empty value, and stays as it was when the key is missing.
TEST(Decode, GivenTellsAnAbsentSectionFromAnEmptyOne) {
  struct {
    const char* text;
    // The value of the flag before decoding. The last row needs true here to show that a null
    // parent resets it.
    bool before;
    bool given;
  } cases[] = {
      {"port: 1\n", false, false},
      {"section:\n", false, true},
      {"section: {}\n", false, true},
      {"section: {port: 3}\n", false, true},
      {"outer: {section: ~}\n", false, true},
      // A null parent zeroes the section, given or not before.
      {"outer:\n", true, false},
  };
  for (const auto& c : cases) {
    bool given = c.before;
    std::int64_t port = 0;
    Record section("Section");
    section.Given(given).Integer("port", port);
    Record inner("Inner");
    // The same section is placed in two records, so it is passed as it is here and moved only at
    // its last use. Both places share one flag and one port.
    inner.Nested("section", section);
    Record outer("Outer");
    outer.Nested("section", std::move(section)).Nested("outer", std::move(inner));
    (void)Decode(c.text, outer);
    EXPECT_EQ(given, c.given) << c.text;
  }
}

TEST(Decode, ListsEachProblemWithItsLineAndKeyAndTheIgnoredKeys) {
  const char* text =
      "adress: 0.0.0.0\n"     // 1: ignored: the outer record is not strict
      "log:\n"                // 2
      "  level: info\n"       // 3
      "  max_age: soon\n"     // 4: mismatch
      "  colour: red\n"       // 5: ignored
      "port: [1]\n"           // 6: mismatch
      "section:\n"            // 7
      "  names: [a, b, c]\n"  // 8: the check refuses it
      "  other: 1\n"          // 9: strict: refused
      "  path: /p\n"          // 10
      "  path: /q\n";         // 11: twice
  // Builds a new record for each decode, as the same text is decoded twice, into a different Cfg
  // each time.
  auto record = [](Cfg& c, std::vector<std::string>& names, std::string& path) {
    Record section("Section");
    section.Strict()
        .TextList("names", names,
                  [](const std::vector<std::string>& v) { return v.size() > 2 ? "too long" : ""; })
        .Text("path", path);
    // Extends the usual record with a strict section, so strict and tolerant records meet in one
    // document.
    Record r = RecordOf(c);
    r.Nested("section", std::move(section));
    return r;
  };
  Cfg c;
  std::vector<std::string> names;
  std::string path;
  std::vector<Problem> problems;
  Error err = Decode(text, record(c, names, path), EmptyInput::kNoChange, &problems);
  std::vector<Problem> want{
      {4, "log.max_age", "cannot unmarshal !!str `soon` into duration"},
      {6, "port", "cannot unmarshal !!seq into int64"},
      {8, "section.names", "too long"},
      {9, "section.other", "field other not found in type Section"},
      {11, "section.path", "mapping key \"path\" already defined at line 10"},
      {1, "adress", "unknown key, ignored"},
      {5, "log.colour", "unknown key, ignored"},
  };
  EXPECT_EQ(problems, want);
  // The error is what it is without the list: the refused keys alone.
  Cfg again;
  // Passing a problem list must not change the error itself: the ignored keys show up in the list
  // and never in the message.
  EXPECT_EQ(Decode(text, record(again, names, path)).message(), err.message());
  EXPECT_EQ(err.message(),
            "yaml: unmarshal errors: line 4: cannot unmarshal !!str `soon` into duration; line 6: "
            "cannot unmarshal !!seq into int64; line 8: too long; line 9: field other not found "
            "in type Section; line 11: mapping key \"path\" already defined at line 10");
  // The level is applied although max_age in the same section was refused.
  EXPECT_EQ(c.log.level, "info");
}

TEST(Decode, IncludedKeysAreKnown) {
  Cfg c;
  std::string extra = "before";
  Record other("Other");
  other.Text("extra", extra);
  Record record = RecordOf(c);
  // Include makes the keys of the other record count as keys of this one at the same level, unlike
  // Nested, which would put them under a key. The empty problem list proves that "extra" is not
  // reported as unknown.
  record.Include(other);
  std::vector<Problem> problems;
  EXPECT_FALSE(Decode("extra: after\nport: 9\n", record, EmptyInput::kNoChange, &problems));
  EXPECT_EQ(problems, std::vector<Problem>{});
  EXPECT_EQ(extra, "after");
  EXPECT_EQ(c.port, 9);
}

TEST(LineOf, FindsAKeyByItsPath) {
  const char* text = "port: 1\nlog:\n  # a comment\n  level: info\nlist: [a]\n";
  struct {
    std::vector<std::string_view> path;
    int line;
  } cases[] = {
      {{"port"}, 1},         {{"log"}, 2},
      {{"log", "level"}, 4}, {{"log", "max_size"}, 0},
      {{"nope"}, 0},         {{"port", "deeper"}, 0},
      {{"list", "a"}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(LineOf(text, c.path), c.line) << c.path.back();
  EXPECT_EQ(LineOf("port: [1\n", {"port"}), 0);
}

TEST(Encode, WritesWhatDecodesBackToTheSameValues) {
  // The values are picked to be hard to write: an empty address must not come back as null, and a
  // path of "true" must remain text.
  Cfg c = With([](Cfg& c) {
    c.log.level = "warn";
    c.log.age = minutes(90);
    c.address = "";
    c.port = -3;
    c.path = "true";  // text that would read as a switch
    c.insecure = true;
  });
  // Written bare, "#d" could be read as a comment and ": x" below as a mapping. The map lists z
  // before a to show that order survives.
  std::vector<std::string> names{"a", "b c", "#d"};
  std::vector<std::pair<std::string, std::string>> map{{"z", "1"}, {"a", ": x"}};
  bool given = true;
  bool absent_given = false;
  std::int64_t absent = 5;
  // The variables are parameters, so one record shape can be bound first to the originals for
  // encoding and then to a separate set for decoding.
  auto record = [&](Cfg& cfg, std::vector<std::string>& n,
                    std::vector<std::pair<std::string, std::string>>& m, bool& g, bool& ag,
                    std::int64_t& a) {
    Record section("Section");
    section.Given(g).TextList("names", n).TextMap("map", m);
    Record off("Off");
    off.Given(ag).Integer("absent", a);
    Record r = RecordOf(cfg);
    r.Nested("section", std::move(section)).Nested("off", std::move(off));
    return r;
  };
  std::string text = Encode(record(c, names, map, given, absent_given, absent));
  // A section whose flag is false is left out of the text. The search covers the entire output, so
  // no other key or value in this test may contain "off".
  EXPECT_EQ(text.find("off"), std::string::npos) << text;
  Cfg back;
  std::vector<std::string> names_back;
  std::vector<std::pair<std::string, std::string>> map_back;
  bool given_back = false;
  bool absent_given_back = false;
  // Differs from the 5 on the writing side, so ending at 7 shows that the missing section touched
  // nothing.
  std::int64_t absent_back = 7;
  std::vector<Problem> problems;
  EXPECT_FALSE(
      Decode(text, record(back, names_back, map_back, given_back, absent_given_back, absent_back),
             EmptyInput::kNoChange, &problems))
      << text;
  // Ignored keys would be listed here even though decoding succeeds, so an empty list shows that
  // each key written is one the record knows.
  EXPECT_EQ(problems, std::vector<Problem>{});
  EXPECT_EQ(back, c) << text;
  EXPECT_EQ(names_back, names);
  EXPECT_EQ(map_back, map);
  EXPECT_TRUE(given_back);
  EXPECT_FALSE(absent_given_back);
  EXPECT_EQ(absent_back, 7);
}

}  // namespace
}  // namespace platform::yaml
