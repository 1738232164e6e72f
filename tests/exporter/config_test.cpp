/*
 * Runs LoadConfig and Unpack on real files and checks both the resulting values and the exact log
 * text. The fixture declares the flags on its own parser, and Use() writes a file and parses -c
 * with its path; that is how the loaders learn which file to read, so it must come before them. A
 * LogCapture is then opened ahead of the call under test. The tables for the queues and maillog
 * sections build their expected Config from the defaults through With(), so a refused key shows as
 * a default next to the keys that still applied.
 */
#include "exporter/config.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../support/log_capture.h"
#include "../support/temp_dir.h"
#include "../support/unix_socket.h"
#include "config/settings.h"

namespace mailgauge::exporter {

// Found by argument-dependent lookup from the assertions.
bool operator==(const Config& a, const Config& b) {
  // QueuesGiven is left out: the tables build their expected Config without it, and
  // QueuesGivenWhenTheKeyIsThere checks it by itself. A new field of Config has to be added here
  // and to PrintTo, or a difference in it passes unseen.
  return a.Logging.Level == b.Logging.Level && a.Logging.LogPath == b.Logging.LogPath &&
         a.Logging.MaxSize == b.Logging.MaxSize && a.Logging.MaxAge == b.Logging.MaxAge &&
         a.Address == b.Address && a.Port == b.Port && a.MetricsPath == b.MetricsPath &&
         a.Queues == b.Queues && a.MailLog == b.MailLog;
}

// GoogleTest finds this overload by argument-dependent lookup and uses it to print a Config when
// an assertion fails. Each list item ends with ";", so a list holding one empty name prints as [;]
// and an empty list as []. Durations appear as raw tick counts.
void PrintTo(const Config& c, std::ostream* os) {
  *os << "{log{" << c.Logging.Level << "," << c.Logging.LogPath << "," << c.Logging.MaxSize << ","
      << c.Logging.MaxAge.count() << "}," << c.Address << "," << c.Port << "," << c.MetricsPath
      << ",queues{[";
  for (const std::string& q : c.Queues.Extra) *os << q << ";";
  *os << "]," << c.Queues.MessageAge << "," << c.Queues.SpoolDirectory << ",domains{[";
  for (const std::string& q : c.Queues.Domains.Queues) *os << q << ";";
  *os << "]," << c.Queues.Domains.Top << "}," << c.Queues.DeferReasons << ","
      << c.Queues.MemoMaxBytes << "," << c.Queues.Watch << "," << c.Queues.WatchReconcile.count()
      << "},maillog{" << c.MailLog.Path << "," << c.MailLog.Journal << ","
      << c.MailLog.JournalDirectory << ",[";
  for (const std::string& n : c.MailLog.SyslogNames) *os << n << ";";
  const MailLogTopConfig& t = c.MailLog.Top;
  *os << "]," << c.MailLog.JournalCheckWriter << ",top{" << t.Enabled << "," << t.Window.count()
      << "," << t.Size << "," << t.SaslUsers << "," << t.Clients << "," << t.Destinations << ","
      << t.Pseudonymise << "}}}";
}

namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::nanoseconds;

// Gives each expectation its own copy of the defaults, so a case names only what its file changes
// and follows along when a default changes.
Config With(const std::function<void(Config&)>& change) {
  Config c = DefaultConfig();
  change(c);
  return c;
}

// Each test names its file with -c on a parser of its own, as the command
// line would.
class ConfigFileTest : public testing::Test {
 protected:
  // The flags must be declared before Use() or a test parses a command line. The parsed path is
  // read through ConfigFile(), which takes no parser, so it is kept outside parser_; a test
  // therefore names its own file instead of relying on the one before.
  void SetUp() override { DeclareFlags(parser_); }

  // Writes `content` (unless it is null) and names the file on the command line.
  std::string Use(const char* content, const std::string& name = "mailgauge.yaml") {
    std::string path = dir_ + "/" + name;
    // An empty string still creates an empty file, while null leaves the path naming nothing. The
    // stream is a temporary, closed at the end of this statement, so the content is in the file
    // before the loader opens it.
    if (content != nullptr) std::ofstream(path, std::ios::binary) << content;
    std::vector<std::string> args{"-c", path};
    // EXPECT rather than ASSERT, since a fatal assertion returns without a value and cannot be
    // used in a function that returns a string.
    EXPECT_TRUE(parser_.Parse(args).ok());
    return path;
  }

  testsupport::TempDir tmp_;
  // Initialised from tmp_, so it has to stay declared after it.
  std::string dir_ = tmp_.path().string();
  platform::flags::Parser parser_;
};

TEST_F(ConfigFileTest, FlagNamesTheFileAndGivesHelpItsLetter) {
  // Resets the path to the default whatever was parsed before in this process; the parses that
  // follow then show each form replacing the last.
  ASSERT_TRUE(parser_.Parse({}).ok());
  EXPECT_EQ(ConfigFile(), "/etc/ovex-exporter/mailgauge.yaml");
  std::vector<std::string> long_form{"--config", "/a"};
  ASSERT_TRUE(parser_.Parse(long_form).ok());
  EXPECT_EQ(ConfigFile(), "/a");
  std::vector<std::string> short_form{"-c", "/b"};
  ASSERT_TRUE(parser_.Parse(short_form).ok());
  EXPECT_EQ(ConfigFile(), "/b");
  std::vector<std::string> help{"-h"};
  // Asking for help is a successful parse that reports itself through its value.
  EXPECT_EQ(parser_.Parse(help).value(), platform::flags::Action::kHelp);
  std::string usage = parser_.Usage("prog");
  EXPECT_NE(usage.find("  -h, --help "), std::string::npos) << usage;
  EXPECT_NE(usage.find("  -c, --config=\"/etc/ovex-exporter/mailgauge.yaml\"\n"), std::string::npos)
      << usage;
}

struct LoadCase {
  // Becomes the suffix of the test's name through the generator at the end of the table, so it
  // must be unique there and hold only letters, digits and underscores.
  std::string name;
  const char* content;  // null: no file at all
  // The whole Config expected after the load, also when the file is refused in part.
  Config want;
  // "%s" stands for the file's path.
  std::string log;
};

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second testing::Test base.
class LoadConfigTest : public ConfigFileTest, public testing::WithParamInterface<LoadCase> {};

// Puts the path in place of every "%s". The search goes on from the start of the inserted text, so
// the path must not contain "%s" itself.
std::string Expand(std::string text, const std::string& path) {
  for (std::size_t at = text.find("%s"); at != std::string::npos; at = text.find("%s", at)) {
    text.replace(at, 2, path);
  }
  return text;
}

TEST_P(LoadConfigTest, OverlaysTheDefaultsAndSaysWhatHappened) {
  std::string path = Use(GetParam().content);
  // Opened after Use(), so only what LoadConfig logs is compared.
  testsupport::LogCapture capture;
  Config config = DefaultConfig();
  // The test has no return value to look at: a failure shows only in the log and in the keys that
  // kept their defaults.
  LoadConfig(config);
  EXPECT_EQ(config, GetParam().want);
  EXPECT_EQ(capture.Text(), Expand(GetParam().log, path));
}

// The log of a load without faults; Expand() fills in the path.
constexpr const char* kLoaded =
    "level=info msg=\"Loaded config file from: %s\"\n"
    "level=info msg=\"CommonConfig file loaded\"\n";
// Closes the log of a load with a fault, even one that kept most of the file: a bad queues key
// ends in this line although port from the same file applies.
constexpr const char* kUseDefault = "level=info msg=\"Use default config\"\n";

// A file without any document counts as loaded here, whereas Unpack reports "EOF" for the same
// text. A bare number for max_age is a count of nanoseconds, so 3600 is 3600ns and not an hour. A
// value of the wrong type costs only its own key: with a quoted port the port stays at its default
// and metricsPath still becomes /m. A syntax error costs the whole file, so port: 9100 ahead of
// the unclosed list does not apply.
INSTANTIATE_TEST_SUITE_P(
    Table, LoadConfigTest,
    testing::Values(
        LoadCase{"Missing", nullptr, DefaultConfig(),
                 std::string("level=error msg=\"Failed to read config file: open %s: no such "
                             "file or directory\"\n") +
                     kUseDefault},
        LoadCase{"Empty", "", DefaultConfig(), kLoaded},
        LoadCase{"OnlyComments", "# nothing\n", DefaultConfig(), kLoaded},
        LoadCase{"OnlyPort", "port: 9100\n", With([](Config& c) { c.Port = 9100; }), kLoaded},
        LoadCase{"EverythingAndScrapeKeys",
                 "log:\n  level: info\n  log_path: /tmp/x.log\n  max_size: 1MB\n  max_age: 1h\n"
                 "address: 0.0.0.0\nport: 9154\nmetricsPath: /m\nscrape_uri: http://x\n"
                 "insecure: yes\n",
                 Config{{"info", "/tmp/x.log", "1MB", hours(1)}, "0.0.0.0", 9154, "/m"}, kLoaded},
        LoadCase{"LogWithoutValue", "log:\n", With([](Config& c) {
                   // A key without a value is null, and null zeroes the section instead of leaving
                   // the defaults, so all four fields are set to their zero values here.
                   c.Logging = {"", "", "", nanoseconds(0)};
                 }),
                 kLoaded},
        LoadCase{"MaxAgeCount", "log:\n  max_age: 3600\n",
                 With([](Config& c) { c.Logging.MaxAge = nanoseconds(3600); }), kLoaded},
        LoadCase{"QuotedPort", "port: \"9100\"\nmetricsPath: /m\n",
                 With([](Config& c) { c.MetricsPath = "/m"; }),
                 std::string("level=error msg=\"Failed to parse config file: yaml: unmarshal "
                             "errors: line 1: cannot unmarshal !!str `9100` into int64\"\n") +
                     kUseDefault},
        LoadCase{"MaxAgeWords", "log:\n  max_age: one week\n", DefaultConfig(),
                 std::string("level=error msg=\"Failed to parse config file: yaml: unmarshal "
                             "errors: line 2: cannot unmarshal !!str `one week` into "
                             "duration\"\n") +
                     kUseDefault},
        LoadCase{"SyntaxError", "port: 9100\naddress: [\n", DefaultConfig(),
                 std::string("level=error msg=\"Failed to parse config file: yaml: line 3, "
                             "column 1: end of sequence flow not found\"\n") +
                     kUseDefault}),
    [](const testing::TestParamInfo<LoadCase>& info) { return info.param.name; });

TEST_F(ConfigFileTest, LoadConfigOfADirectoryKeepsTheDefaults) {
  // Names the directory itself, which Use() cannot do because it appends a file name.
  std::vector<std::string> args{"-c", dir_};
  ASSERT_TRUE(parser_.Parse(args).ok());
  testsupport::LogCapture capture;
  Config config = DefaultConfig();
  LoadConfig(config);
  EXPECT_EQ(config, DefaultConfig());
  // A directory can be opened for reading and fails at the first read, so the message says read
  // and not open.
  EXPECT_EQ(capture.Text(), "level=error msg=\"Failed to read config file: read " + dir_ +
                                ": is a directory\"\n" + kUseDefault);
}

TEST_F(ConfigFileTest, UnpackOfAMissingFileLogsAndSucceeds) {
  // Only names the path; nothing is created there.
  std::string path = Use(nullptr);
  testsupport::LogCapture capture;
  config::Settings settings{"http://before", true};
  // An Error is false on success. A missing file counts as success and leaves the target as it
  // was, unlike a null document, which zeroes it.
  EXPECT_FALSE(Unpack(config::SettingsRecord(settings)));
  EXPECT_EQ(settings.ScrapeUri, "http://before");
  EXPECT_TRUE(settings.Insecure);
  // LoadConfig logs the same line about defaults at info level; Unpack logs it at debug level,
  // after an error that gives the path alone instead of an open failure.
  EXPECT_EQ(capture.Text(), "level=error msg=\"" + path +
                                " file not found\"\nlevel=debug msg=\"Use default config\"\n");
}

struct UnpackCase {
  std::string name;
  const char* content;
  config::Settings want;
  // The message Unpack returns; empty means success.
  std::string error;
};

class UnpackTest : public ConfigFileTest, public testing::WithParamInterface<UnpackCase> {};

TEST_P(UnpackTest, DecodesTheFirstDocument) {
  Use(GetParam().content);
  testsupport::LogCapture capture;
  // Starts from default Settings, so a key that is absent or refused shows as its default.
  config::Settings settings;
  platform::Error err = Unpack(config::SettingsRecord(settings));
  EXPECT_EQ(err.message(), GetParam().error);
  EXPECT_EQ(settings.ScrapeUri, GetParam().want.ScrapeUri);
  EXPECT_EQ(settings.Insecure, GetParam().want.Insecure);
  EXPECT_EQ(capture.Text(), "") << "Unpack leaves decoding failures to its caller";
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnpackTest,
    testing::Values(
        UnpackCase{"Empty", "", {}, "EOF"}, UnpackCase{"OnlyComments", "# x\n\n", {}, "EOF"},
        UnpackCase{"Keys", "port: 1\nscrape_uri: http://f\ninsecure: On\n", {"http://f", true}, ""},
        UnpackCase{"FirstDocument",
                   "scrape_uri: http://1\n---\nscrape_uri: http://2\n",
                   {"http://1", false},
                   ""},
        UnpackCase{"Mismatch",
                   "insecure: maybe\nscrape_uri: http://f\n",
                   {"http://f", false},
                   "yaml: unmarshal errors: line 1: cannot unmarshal !!str `maybe` into bool"}),
    [](const testing::TestParamInfo<UnpackCase>& info) { return info.param.name; });

TEST_F(ConfigFileTest, UnpackOfANullDocumentZeroesTheTarget) {
  Use("---\n");
  // Set away from the defaults, so that zeroing can be told from leaving the target alone. The
  // lone "---" does start a document, so this is not the "EOF" of an empty file.
  config::Settings settings{"http://before", true};
  EXPECT_FALSE(Unpack(config::SettingsRecord(settings)));
  EXPECT_EQ(settings.ScrapeUri, "");
  EXPECT_FALSE(settings.Insecure);
}

TEST_F(ConfigFileTest, UnpackReturnsReadFailures) {
  std::vector<std::string> args{"-c", dir_};
  ASSERT_TRUE(parser_.Parse(args).ok());
  config::Settings settings;
  // LoadConfig logs this failure; Unpack hands the bare message to its caller.
  EXPECT_EQ(Unpack(config::SettingsRecord(settings)).message(),
            "read " + dir_ + ": is a directory");
}

// A socket file exists but cannot be opened, even by root.
TEST_F(ConfigFileTest, UnpackLogsAndReturnsOpenFailures) {
  std::string path = dir_ + "/sock";
  int fd = testsupport::MakeSocketFile(path);
  // Asserted, since without the socket file Unpack would take the missing-file path and succeed.
  ASSERT_GE(fd, 0);
  std::vector<std::string> args{"--config=" + path};
  ASSERT_TRUE(parser_.Parse(args).ok());

  testsupport::LogCapture capture;
  config::Settings settings;
  platform::Error err = Unpack(config::SettingsRecord(settings));
  // This is the text of ENXIO, which open itself returns for a socket.
  EXPECT_EQ(err.message(), "open " + path + ": no such device or address");
  // An open failure is both logged and returned, whereas a decoding failure is only returned.
  EXPECT_EQ(capture.Text(),
            "level=error msg=\"Failed to open config file: " + err.message() + "\"\n");
  ::close(fd);
}

// The `queues:` section; "%d" stands for an existing directory, the test's own.
struct QueuesCase {
  std::string name;
  // Every case contains port: 9100, which the test uses to show that a fault in queues does not
  // reach the rest of the file.
  std::string content;
  // The section as loaded, also beside an error: a refused key has its default here and the other
  // keys keep what the file gave them.
  QueuesConfig want;
  // Empty: loaded without a message. Otherwise the parse failure's text after
  // "yaml: unmarshal errors: ", before "Use default config".
  std::string error;
  // A failure of a check across keys, after "Failed to parse config file: ".
  std::string spanning_error = "";
};

class QueuesTest : public ConfigFileTest, public testing::WithParamInterface<QueuesCase> {};

TEST_P(QueuesTest, ReadsTheSectionOrKeepsTheDefaults) {
  // Gives the SpoolAFile case an existing path that is not a directory.
  std::ofstream(dir_ + "/file") << "not a directory";
  std::string content = GetParam().content;
  // Expanded before the file is written, because spool_directory is checked against the real file
  // system while the file loads.
  for (std::size_t at = content.find("%d"); at != std::string::npos; at = content.find("%d")) {
    content.replace(at, 2, dir_);
  }
  QueuesConfig want = GetParam().want;
  // The table is built before any fixture exists, so a wanted directory is written as "%d" there
  // and filled in only now.
  if (want.SpoolDirectory == "%d") want.SpoolDirectory = dir_;
  std::string path = Use(content.c_str());

  testsupport::LogCapture capture;
  Config config = DefaultConfig();
  LoadConfig(config);
  Config expected = With([&](Config& c) {
    c.Port = 9100;
    c.Queues = want;
  });
  EXPECT_EQ(config, expected) << "the keys outside the section apply all the same";
  // A message from a check across keys carries neither the unmarshal prefix nor a line number, so
  // it is compared without them.
  if (!GetParam().spanning_error.empty()) {
    EXPECT_EQ(capture.Text(), "level=error msg=\"Failed to parse config file: " +
                                  GetParam().spanning_error + "\"\n" + kUseDefault);
  } else if (GetParam().error.empty()) {
    EXPECT_EQ(capture.Text(), Expand(kLoaded, path));
  } else {
    std::string error = GetParam().error;
    // An error names the directory once at most, so one replacement is enough.
    if (std::size_t at = error.find("%d"); at != std::string::npos) error.replace(at, 2, dir_);
    EXPECT_EQ(capture.Text(),
              "level=error msg=\"Failed to parse config file: yaml: unmarshal errors: " + error +
                  "\"\n" + kUseDefault);
  }
}

// Holds extra, message_age and spool_directory all given; "%d" becomes the test's directory in the
// test body.
const QueuesConfig kAllOn{{"deferred", "corrupt"}, true, "%d"};

// Names(3) is q0, q1, q2. With the limit at 64 queues, Names(64) ends at q63 and is accepted.
std::vector<std::string> Names(int n) {
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back("q" + std::to_string(i));
  return names;
}
// The same names joined for a YAML flow list: ManyQueues(3) is "q0, q1, q2", and ManyQueues(65)
// ends at q64, one past the limit.
std::string ManyQueues(int n) {
  std::string list;
  for (const std::string& name : Names(n)) list += (list.empty() ? "" : ", ") + name;
  return list;
}

// A fault in one item drops the whole list it is in, so [deferred, a/b] leaves extra empty, while
// valid keys beside it stand. The same holds inside domains: a refused defer empties its queues
// but keeps top: 3. A fault of domains found across keys clears all of domains. Extra queues are
// also refused when two metrics would share a series: with ages on, the histogram of deferred has
// a _count series, which an extra queue named deferred_message_age_seconds would give as well.
// Without ages hold_oldest clashes with nothing and loads.
INSTANTIATE_TEST_SUITE_P(
    Table, QueuesTest,
    testing::Values(
        QueuesCase{"Absent", "port: 9100\n", {}, ""},
        QueuesCase{"AllKeys",
                   "port: 9100\nqueues:\n  extra: [deferred, corrupt]\n  message_age: true\n"
                   "  spool_directory: %d\n",
                   kAllOn, ""},
        QueuesCase{"BlockList",
                   "queues:\n  extra:\n    - Deferred_2\nport: 9100\n",
                   {{"Deferred_2"}, false, ""},
                   ""},
        // A null section sets every field in it to its zero value; domains stay off.
        QueuesCase{"NullSection",
                   "queues:\nport: 9100\n",
                   {.Domains = {{}, 0}, .MemoMaxBytes = 0, .WatchReconcile = {}},
                   ""},
        QueuesCase{"EmptyList", "queues: {extra: []}\nport: 9100\n", {}, ""},
        QueuesCase{"ExtraNotAList",
                   "port: 9100\nqueues:\n  extra: deferred\n",
                   {},
                   "line 3: cannot unmarshal !!str `deferred` into []string"},
        QueuesCase{"ExtraNested",
                   "port: 9100\nqueues:\n  extra: [[deferred]]\n",
                   {},
                   "line 3: cannot unmarshal !!seq into string"},
        QueuesCase{"ExtraNullItem",
                   "port: 9100\nqueues:\n  extra: [deferred, ~]\n",
                   {},
                   "line 3: cannot unmarshal !!null into string"},
        QueuesCase{"Slash",
                   "port: 9100\nqueues:\n  extra: [deferred, a/b]\n",
                   {},
                   "line 3: queues: extra queue \\\"a/b\\\" contains \\\"/\\\""},
        QueuesCase{"DotDot",
                   "port: 9100\nqueues:\n  extra: [\"..\"]\n",
                   {},
                   "line 3: queues: extra queue \\\"..\\\" is not a directory name of its own"},
        QueuesCase{"Dot",
                   "port: 9100\nqueues:\n  extra: [.]\n",
                   {},
                   "line 3: queues: extra queue \\\".\\\" is not a directory name of its own"},
        QueuesCase{"Empty",
                   "port: 9100\nqueues:\n  extra: [\"\"]\n",
                   {},
                   "line 3: queues: extra queue \\\"\\\" is empty"},
        QueuesCase{"Nul",
                   "port: 9100\nqueues:\n  extra: [\"a\\0b\"]\n",
                   {},
                   "line 3: queues: extra queue \\\"a\\\\x00b\\\" contains a NUL byte"},
        QueuesCase{"NotForAMetricName",
                   "port: 9100\nqueues:\n  extra: [my-queue]\n",
                   {},
                   "line 3: queues: extra queue \\\"my-queue\\\" has a character other than a "
                   "letter, a digit or \\\"_\\\", so it cannot be part of a metric name"},
        QueuesCase{"AlwaysMeasured",
                   "port: 9100\nqueues:\n  extra: [deferred, defer]\n",
                   {},
                   "line 3: queues: extra queue \\\"defer\\\" is one of the five queues always "
                   "measured"},
        QueuesCase{"Twice",
                   "port: 9100\nqueues:\n  extra: [corrupt, corrupt]\n",
                   {},
                   "line 3: queues: extra queue \\\"corrupt\\\" is listed twice"},
        QueuesCase{"ClashWithTheOldestAgeOfHold",
                   "port: 9100\nqueues:\n  extra: [hold_oldest]\n  message_age: true\n",
                   {{}, true, ""},
                   "line 3: queues: postfix_hold_oldest_message_age_seconds of queue \\\"hold\\\" "
                   "and postfix_hold_oldest_message_age_seconds of extra queue "
                   "\\\"hold_oldest\\\" both give the series "
                   "postfix_hold_oldest_message_age_seconds"},
        QueuesCase{"NoClashWithoutAges",
                   "port: 9100\nqueues:\n  extra: [hold_oldest]\n",
                   {{"hold_oldest"}, false, ""},
                   ""},
        QueuesCase{"ClashWithASeriesOfAHistogram",
                   "port: 9100\nqueues:\n  message_age: true\n"
                   "  extra: [deferred, deferred_message_age_seconds]\n",
                   {{}, true, ""},
                   "line 4: queues: postfix_deferred_message_age_seconds of extra queue "
                   "\\\"deferred\\\" and postfix_deferred_message_age_seconds_count of extra "
                   "queue \\\"deferred_message_age_seconds\\\" both give the series "
                   "postfix_deferred_message_age_seconds_count"},
        QueuesCase{"TooMany",
                   "port: 9100\nqueues:\n  extra: [" + ManyQueues(65) + "]\n",
                   {},
                   "line 3: queues: extra lists 65 queues, more than 64"},
        // The one error: the domains of a listed queue fall with the list,
        // and are not said to be of a queue not measured.
        QueuesCase{"TooManyWithDomainsOfOne",
                   "port: 9100\nqueues:\n  extra: [" + ManyQueues(65) +
                       "]\n  domains: {queues: [q64, hold]}\n  defer_reasons: true\n",
                   {.DeferReasons = true},
                   "line 3: queues: extra lists 65 queues, more than 64"},
        QueuesCase{"AsManyAsAllowed",
                   "port: 9100\nqueues:\n  extra: [" + ManyQueues(64) + "]\n",
                   {Names(64), false, ""},
                   ""},
        QueuesCase{"UnknownKey",
                   "port: 9100\nqueues:\n  message_age: yes\n  spool: /var/spool/postfix\n",
                   {{}, true, ""},
                   "line 4: field spool not found in type exporter.QueuesConfig"},
        QueuesCase{"SpoolMissing",
                   "port: 9100\nqueues:\n  spool_directory: %d/none\n",
                   {},
                   "line 3: queues: spool_directory \\\"%d/none\\\": no such file or directory"},
        QueuesCase{"SpoolRelative",
                   "port: 9100\nqueues:\n  spool_directory: var/spool\n",
                   {},
                   "line 3: queues: spool_directory \\\"var/spool\\\" is not an absolute path"},
        QueuesCase{"SpoolAFile",
                   "port: 9100\nqueues:\n  spool_directory: %d/file\n  message_age: on\n",
                   {{}, true, ""},
                   "line 3: queues: spool_directory \\\"%d/file\\\" is not a directory"},
        QueuesCase{
            "DomainsAndReasons",
            "port: 9100\nqueues:\n  extra: [deferred]\n  domains:\n"
            "    queues: [deferred, active]\n    top: 100\n  defer_reasons: true\n",
            {.Extra = {"deferred"}, .Domains = {{"deferred", "active"}, 100}, .DeferReasons = true},
            ""},
        QueuesCase{"DomainsTopOutOfRange",
                   "port: 9100\nqueues:\n  domains:\n    queues: [hold]\n    top: 101\n",
                   {.Domains = {{"hold"}, 10}},
                   "line 5: queues: domains: top 101 is not between 1 and 100"},
        QueuesCase{"DomainsOfDefer",
                   "port: 9100\nqueues:\n  domains: {queues: [active, defer], top: 3}\n",
                   {.Domains = {{}, 3}},
                   "line 3: queues: domains: queue \\\"defer\\\" holds delay logs, not "
                   "messages"},
        QueuesCase{"DomainsQueueTwice",
                   "port: 9100\nqueues:\n  domains: {queues: [hold, hold]}\n",
                   {},
                   "line 3: queues: domains: queue \\\"hold\\\" is listed twice"},
        QueuesCase{"DomainsUnknownKey",
                   "port: 9100\nqueues:\n  domains: {queues: [hold], count: 3}\n",
                   {.Domains = {{"hold"}, 10}},
                   "line 3: field count not found in type exporter.DomainsConfig"},
        QueuesCase{"DomainsOfAQueueNotMeasured",
                   "port: 9100\nqueues:\n  extra: [corrupt]\n  domains: {queues: [deferred]}\n",
                   {.Extra = {"corrupt"}},
                   "",
                   "queues: domains: queue \\\"deferred\\\" is not measured: not one of "
                   "maildrop, hold, incoming, active, nor an extra queue"},
        QueuesCase{"DomainsTopNull",
                   "port: 9100\nqueues:\n  domains:\n    queues: [active]\n    top:\n",
                   {},
                   "",
                   "queues: domains: top 0 is not between 1 and 100"},
        QueuesCase{"DomainsNameClash",
                   "port: 9100\nqueues:\n  extra: [hold_domain]\n  message_age: true\n"
                   "  domains: {queues: [hold]}\n  defer_reasons: true\n",
                   {.Extra = {"hold_domain"}, .MessageAge = true, .DeferReasons = true},
                   "",
                   "queues: postfix_hold_domain_oldest_message_age_seconds of extra queue "
                   "\\\"hold_domain\\\" and postfix_hold_domain_oldest_message_age_seconds of "
                   "queue \\\"hold\\\" both give the series "
                   "postfix_hold_domain_oldest_message_age_seconds"},
        QueuesCase{"MemoBudget",
                   "port: 9100\nqueues:\n  message_age: true\n  memo_max_bytes: 1048576\n",
                   {.MessageAge = true, .MemoMaxBytes = 1048576},
                   ""},
        QueuesCase{"MemoBudgetNegative",
                   "port: 9100\nqueues:\n  memo_max_bytes: -1\n",
                   {},
                   "line 3: queues: memo_max_bytes -1 is not between 0 and 68719476736"},
        QueuesCase{"MemoBudgetNotANumber",
                   "port: 9100\nqueues:\n  memo_max_bytes: 64MiB\n",
                   {},
                   "line 3: cannot unmarshal !!str `64MiB` into int64"},
        QueuesCase{"Watch",
                   "port: 9100\nqueues:\n  watch: true\n  watch_reconcile: 2m\n",
                   {.Watch = true, .WatchReconcile = std::chrono::minutes(2)},
                   ""},
        QueuesCase{"WatchReconcileTooShort",
                   "port: 9100\nqueues:\n  watch: true\n  watch_reconcile: 5s\n",
                   {},
                   "",
                   "queues: watch_reconcile 5s is out of range (10s to 24h)"},
        QueuesCase{"WatchReconcileTooLong",
                   "port: 9100\nqueues:\n  watch: true\n  watch_reconcile: 25h\n",
                   {},
                   "",
                   "queues: watch_reconcile 25h0m0s is out of range (10s to 24h)"},
        QueuesCase{"WatchNotASwitch",
                   "port: 9100\nqueues:\n  watch: sometimes\n",
                   {},
                   "line 3: cannot unmarshal !!str `sometimes` into bool"},
        QueuesCase{"ReasonsNotASwitch",
                   "port: 9100\nqueues:\n  defer_reasons: often\n",
                   {},
                   "line 3: cannot unmarshal !!str `often` into bool"},
        QueuesCase{"MessageAgeNotASwitch",
                   "port: 9100\nqueues:\n  message_age: maybe\n",
                   {},
                   "line 3: cannot unmarshal !!str `maybe` into bool"},
        QueuesCase{"SectionNotAMapping",
                   "port: 9100\nqueues: [deferred]\n",
                   {},
                   "line 2: cannot unmarshal !!seq into exporter.QueuesConfig"}),
    [](const testing::TestParamInfo<QueuesCase>& info) { return info.param.name; });

// One key or more malformed in an otherwise valid section: what is malformed
// reverts to its default, the rest stands, and each fault has a line of its own.
struct FallbackCase {
  std::string name;
  // Keys of kValidSection given another value.
  std::vector<std::pair<std::string, std::string>> bad;
  // Takes the settings of the wholly valid section and puts back the defaults that the bad keys
  // should fall to.
  std::function<void(QueuesConfig&)> reverted;
  // Each after "Failed to parse config file: ", in order; "%d" is the spool.
  std::vector<std::string> errors;
};

// One key a line, so port is line 1, extra line 3, watch_reconcile line 10.
const std::vector<std::pair<std::string, std::string>> kValidSection{
    {"extra", "[deferred, corrupt]"},
    {"message_age", "true"},
    {"spool_directory", "%d"},
    {"domains", "{queues: [deferred, active], top: 5}"},
    {"defer_reasons", "true"},
    {"memo_max_bytes", "1048576"},
    {"watch", "true"},
    {"watch_reconcile", "2m"}};

class FallbackTest : public ConfigFileTest, public testing::WithParamInterface<FallbackCase> {};

TEST_P(FallbackTest, OnlyWhatIsMalformedReverts) {
  auto expand = [&](std::string text) {
    for (std::size_t at; (at = text.find("%d")) != std::string::npos;) text.replace(at, 2, dir_);
    return text;
  };
  std::string content = "port: 9100\nqueues:\n";
  for (const auto& [key, valid] : kValidSection) {
    std::string value = valid;
    // The valid pairs set the order and bad only replaces values, so a key in bad that
    // kValidSection lacks would change nothing.
    for (const auto& [bad_key, bad_value] : GetParam().bad) {
      if (bad_key == key) value = bad_value;
    }
    content += "  " + key + ": " + value + "\n";
  }
  std::string path = Use(expand(content).c_str());

  testsupport::LogCapture capture;
  Config config = DefaultConfig();
  LoadConfig(config);
  // Mirrors kValidSection as decoded; the two have to change together.
  QueuesConfig want{.Extra = {"deferred", "corrupt"},
                    .MessageAge = true,
                    .SpoolDirectory = dir_,
                    .Domains = {{"deferred", "active"}, 5},
                    .DeferReasons = true,
                    .MemoMaxBytes = 1048576,
                    .Watch = true,
                    .WatchReconcile = std::chrono::minutes(2)};
  // Applied to the full set, so a key that reverts without being named by the case fails the
  // comparison below.
  GetParam().reverted(want);
  EXPECT_EQ(config, With([&](Config& c) {
              c.Port = 9100;
              c.Queues = want;
            }));
  std::string log;
  // Each fault gives an error line of its own, in the order of the case, and the line about
  // defaults follows once after the last.
  for (const std::string& error : GetParam().errors) {
    log += "level=error msg=\"Failed to parse config file: " + expand(error) + "\"\n";
  }
  // No expected error means the log of a load without faults.
  EXPECT_EQ(capture.Text(), log.empty() ? Expand(kLoaded, path) : log + kUseDefault);
}

// Written as it appears in the log, where quotes inside msg are escaped.
const std::string kNotMeasured =
    "queues: domains: queue \\\"bounce\\\" is not measured: not one of maildrop, hold, incoming, "
    "active, nor an extra queue";
// The file says 48h; the message prints the duration with all its units.
const std::string kReconcile48h = "queues: watch_reconcile 48h0m0s is out of range (10s to 24h)";

// A top of 101 is refused while its key is decoded, so only Top goes back to 10 and the queues
// stay. A null top gets past decoding, and the later check that catches it clears the whole of
// domains.
INSTANTIATE_TEST_SUITE_P(
    Table, FallbackTest,
    testing::Values(
        FallbackCase{"AllValid", {}, [](QueuesConfig&) {}, {}},
        FallbackCase{"WatchReconcileOutOfRange",
                     {{"watch_reconcile", "48h"}},
                     [](QueuesConfig& q) {
                       // 48h is a valid duration outside the range, and the check that refuses it
                       // also turns watch off. A value such as often, which is no duration at all,
                       // only falls back to the default and leaves watch on, as the next case
                       // shows.
                       q.Watch = false;
                       q.WatchReconcile = kDefaultWatchReconcile;
                     },
                     {kReconcile48h}},
        FallbackCase{"WatchReconcileNotADuration",
                     {{"watch_reconcile", "often"}},
                     [](QueuesConfig& q) { q.WatchReconcile = kDefaultWatchReconcile; },
                     {"yaml: unmarshal errors: line 10: cannot unmarshal !!str `often` into "
                      "duration"}},
        FallbackCase{"WatchNotASwitch",
                     {{"watch", "sometimes"}},
                     [](QueuesConfig& q) { q.Watch = false; },
                     {"yaml: unmarshal errors: line 9: cannot unmarshal !!str `sometimes` into "
                      "bool"}},
        FallbackCase{"DomainsOfAQueueNotMeasured",
                     {{"domains", "{queues: [deferred, bounce], top: 5}"}},
                     [](QueuesConfig& q) { q.Domains = {}; },
                     {kNotMeasured}},
        FallbackCase{"DomainsAndWatchReconcile",
                     {{"domains", "{queues: [bounce], top: 5}"}, {"watch_reconcile", "48h"}},
                     [](QueuesConfig& q) {
                       // The two checks across keys are independent: a fault in domains does not
                       // hide the one in watch_reconcile, and both are logged.
                       q.Domains = {};
                       q.Watch = false;
                       q.WatchReconcile = kDefaultWatchReconcile;
                     },
                     {kNotMeasured, kReconcile48h}},
        FallbackCase{"TopOutOfRange",
                     {{"domains", "{queues: [deferred, active], top: 101}"}},
                     [](QueuesConfig& q) { q.Domains.Top = 10; },
                     {"yaml: unmarshal errors: line 6: queues: domains: top 101 is not between 1 "
                      "and 100"}},
        // Null gives 0, which only the check across keys can refuse.
        FallbackCase{"TopNull",
                     {{"domains", "{queues: [deferred, active], top: null}"}},
                     [](QueuesConfig& q) { q.Domains = {}; },
                     {"queues: domains: top 0 is not between 1 and 100"}},
        // It names the statuses too, with no domains queue.
        FallbackCase{"TopNullForTheStatusesAlone",
                     {{"domains", "{top: null}"}},
                     [](QueuesConfig& q) { q.Domains = {}; },
                     {"queues: domains: top 0 is not between 1 and 100"}},
        // The domains of a refused extra queue fall with it, said once.
        FallbackCase{"ExtraListedTwice",
                     {{"extra", "[deferred, corrupt, corrupt]"}},
                     [](QueuesConfig& q) {
                       // One repeated name drops the whole list, deferred with it; domains names
                       // deferred and so cannot stand.
                       q.Extra = {};
                       q.Domains = {};
                     },
                     {"yaml: unmarshal errors: line 3: queues: extra queue \\\"corrupt\\\" is "
                      "listed twice"}},
        FallbackCase{"MessageAgeNotASwitch",
                     {{"message_age", "maybe"}},
                     [](QueuesConfig& q) { q.MessageAge = false; },
                     {"yaml: unmarshal errors: line 4: cannot unmarshal !!str `maybe` into bool"}},
        FallbackCase{"SpoolMissing",
                     {{"spool_directory", "%d/none"}},
                     [](QueuesConfig& q) { q.SpoolDirectory = ""; },
                     {"yaml: unmarshal errors: line 5: queues: spool_directory \\\"%d/none\\\": "
                      "no such file or directory"}},
        FallbackCase{"ReasonsNotASwitch",
                     {{"defer_reasons", "often"}},
                     [](QueuesConfig& q) { q.DeferReasons = false; },
                     {"yaml: unmarshal errors: line 7: cannot unmarshal !!str `often` into bool"}},
        FallbackCase{"MemoBudgetNegative",
                     {{"memo_max_bytes", "-1"}},
                     [](QueuesConfig& q) { q.MemoMaxBytes = kDefaultMemoMaxBytes; },
                     {"yaml: unmarshal errors: line 8: queues: memo_max_bytes -1 is not between 0 "
                      "and 68719476736"}},
        FallbackCase{"DecodeAndBothChecks",
                     {{"message_age", "maybe"},
                      {"domains", "{queues: [bounce], top: 5}"},
                      {"watch_reconcile", "48h"}},
                     [](QueuesConfig& q) {
                       q.MessageAge = false;
                       q.Domains = {};
                       q.Watch = false;
                       q.WatchReconcile = kDefaultWatchReconcile;
                     },
                     {"yaml: unmarshal errors: line 4: cannot unmarshal !!str `maybe` into bool",
                      kNotMeasured, kReconcile48h}}),
    [](const testing::TestParamInfo<FallbackCase>& info) { return info.param.name; });

// Whether the section is there at all decides whether Postfix's own state is
// watched: any form of it, even empty or refused in part.
TEST_F(ConfigFileTest, QueuesGivenWhenTheKeyIsThere) {
  struct Case {
    const char* content;
    bool given;
  };
  for (const Case& c : {Case{"port: 9100\n", false}, Case{"port: 9100\nqueues:\n", true},
                        Case{"queues: {}\n", true}, Case{"queues: {message_age: true}\n", true},
                        Case{"queues: {message_age: maybe}\n", true},
                        Case{"maillog: {path: /var/log/mail.log}\n", false}}) {
    // Overwrites the same file each time round, since opening an ofstream truncates it.
    Use(c.content);
    testsupport::LogCapture quiet;
    // A fresh Config each time, so a true from the case before cannot carry over.
    Config config = DefaultConfig();
    LoadConfig(config);
    // Compared directly, because operator== leaves QueuesGiven out.
    EXPECT_EQ(config.QueuesGiven, c.given) << c.content;
  }
}

// The `maillog:` section.
struct MailLogCase {
  std::string name;
  std::string content;
  MailLogConfig want;  // a refused section: the default, no mail log
  // Empty: loaded without a message; otherwise the parse failure's text.
  std::string error;
};

class MailLogTest : public ConfigFileTest, public testing::WithParamInterface<MailLogCase> {};

// Unlike queues, where the valid keys beside a fault stand, maillog is refused whole: one bad key
// puts path, journal and names back to their defaults together.
TEST_P(MailLogTest, ReadsTheSectionOrKeepsTheDefault) {
  std::string path = Use(GetParam().content.c_str());
  testsupport::LogCapture capture;
  Config config = DefaultConfig();
  LoadConfig(config);
  Config expected = With([&](Config& c) {
    c.Port = 9100;
    c.MailLog = GetParam().want;
  });
  EXPECT_EQ(config, expected) << "the keys outside the section apply all the same";
  // Enabled() has to follow from the two sources alone: it is true when a path or the journal is
  // given, and false for a section refused or zeroed.
  EXPECT_EQ(config.MailLog.Enabled(), !GetParam().want.Path.empty() || GetParam().want.Journal);
  if (GetParam().error.empty()) {
    EXPECT_EQ(capture.Text(), Expand(kLoaded, path));
  } else {
    // The case gives the whole text, prefix included, because decode faults and conflicts between
    // keys are joined by "; " into one message here, where queues logs a line for each.
    EXPECT_EQ(capture.Text(), "level=error msg=\"Failed to parse config file: " + GetParam().error +
                                  "\"\n" + kUseDefault);
  }
}

// The names expected when a section does not set syslog_names.
const std::vector<std::string> kPostfix{"postfix"};

INSTANTIATE_TEST_SUITE_P(
    Table, MailLogTest,
    testing::Values(
        MailLogCase{"Absent", "port: 9100\n", {}, ""},
        MailLogCase{"NullSection", "maillog:\nport: 9100\n", {"", false, "", {}, false}, ""},
        MailLogCase{"File",
                    "port: 9100\nmaillog:\n  path: /var/log/mail.log\n",
                    {"/var/log/mail.log", false, "", kPostfix},
                    ""},
        MailLogCase{"JournalAndNames",
                    "maillog:\n  journal: true\n  journal_directory: /run/log/journal\n"
                    "  syslog_names: [postfix, postfix-out, smtp.relay_2]\nport: 9100\n",
                    {"", true, "/run/log/journal", {"postfix", "postfix-out", "smtp.relay_2"}},
                    ""},
        MailLogCase{"WriterUnchecked",
                    "port: 9100\nmaillog:\n  journal: true\n  journal_check_writer: false\n",
                    {"", true, "", kPostfix, false},
                    ""},
        MailLogCase{"Both",
                    "port: 9100\nmaillog:\n  path: /var/log/mail.log\n  journal: yes\n",
                    {},
                    "maillog: path and journal are both given; the mail log is read from one of "
                    "the two"},
        MailLogCase{"DirectoryWithoutJournal",
                    "port: 9100\nmaillog:\n  path: /var/log/mail.log\n  journal_directory: /j\n",
                    {},
                    "maillog: journal_directory is given without journal: true"},
        MailLogCase{"NamesNull",
                    "port: 9100\nmaillog:\n  path: /var/log/mail.log\n  syslog_names:\n",
                    {},
                    "maillog: syslog_names is empty, so no line would be counted"},
        MailLogCase{"Relative",
                    "port: 9100\nmaillog:\n  path: mail.log\n",
                    {},
                    "yaml: unmarshal errors: line 3: maillog: path \\\"mail.log\\\" is not an "
                    "absolute path"},
        MailLogCase{"JournalNotASwitch",
                    "port: 9100\nmaillog:\n  journal: please\n  path: /l\n",
                    {},
                    "yaml: unmarshal errors: line 3: cannot unmarshal !!str `please` into bool"},
        MailLogCase{"NamesEmptyList",
                    "port: 9100\nmaillog:\n  path: /l\n  syslog_names: []\n",
                    {},
                    "yaml: unmarshal errors: line 4: maillog: syslog_names is empty, so no line "
                    "would be counted"},
        MailLogCase{"NameWithSlash",
                    "port: 9100\nmaillog:\n  path: /l\n  syslog_names: [postfix/smtpd]\n",
                    {},
                    "yaml: unmarshal errors: line 4: maillog: syslog name \\\"postfix/smtpd\\\" "
                    "is not a program name (letters, digits, \\\"-\\\", \\\"_\\\", \\\".\\\")"},
        MailLogCase{"NameTwice",
                    "port: 9100\nmaillog:\n  path: /l\n  syslog_names: [postfix, postfix]\n",
                    {},
                    "yaml: unmarshal errors: line 4: maillog: syslog name \\\"postfix\\\" is "
                    "listed twice"},
        MailLogCase{"UnknownKey",
                    "port: 9100\nmaillog:\n  file: /var/log/mail.log\n",
                    {},
                    "yaml: unmarshal errors: line 3: field file not found in type "
                    "exporter.MailLogConfig"},
        MailLogCase{"MismatchAndConflict",
                    "port: 9100\nmaillog:\n  path: /l\n  journal: on\n  syslog_names: x\n",
                    {},
                    "yaml: unmarshal errors: line 5: cannot unmarshal !!str `x` into []string; "
                    "maillog: path and journal are both given; the mail log is read from one of "
                    "the two"},
        MailLogCase{
            "SectionNotAMapping",
            "port: 9100\nmaillog: /var/log/mail.log\n",
            {},
            "yaml: unmarshal errors: line 2: cannot unmarshal !!str `/var/log/mail.log` into "
            "exporter.MailLogConfig"}),
    [](const testing::TestParamInfo<MailLogCase>& info) { return info.param.name; });

// `maillog: top:`. "@DIR@" in the text and the wanted key path stands for a
// directory holding "key" (16 bytes and a newline), "short" and "empty".
struct TopCase {
  std::string name;
  std::string top;  // the section's lines, after maillog's path
  bool off;         // refused as a whole: no mail log
  // Changes the default top section, already switched on, into the wanted one; its result is
  // dropped when off is set.
  std::function<void(MailLogTopConfig&)> want;
  std::string error;
};

class MailLogTopTest : public ConfigFileTest, public testing::WithParamInterface<TopCase> {};

TEST_P(MailLogTopTest, ReadsTheSectionOrRefusesIt) {
  auto expand = [&](std::string text) {
    for (std::size_t at; (at = text.find("@DIR@")) != std::string::npos;) {
      text.replace(at, 5, dir_);
    }
    return text;
  };
  std::ofstream(dir_ + "/key", std::ios::binary) << "sixteen bytes...\n";
  // With its newline the file is 16 bytes long, so a count that included the newline would let
  // this key pass the minimum of 16; without it the key is 15 bytes.
  std::ofstream(dir_ + "/short", std::ios::binary) << "fifteen bytes..\n";
  std::ofstream(dir_ + "/empty", std::ios::binary);
  std::string content = "port: 9100\nmaillog:\n  path: /l\n" + expand(GetParam().top);
  Use(content.c_str());
  testsupport::LogCapture capture;
  Config config = DefaultConfig();
  LoadConfig(config);
  MailLogConfig want{"/l", false, "", kPostfix};
  // Writing top at all turns it on, even as null or an empty map.
  want.Top.Enabled = true;
  GetParam().want(want.Top);
  // The table cannot know the directory, so the marker in the wanted path is replaced after the
  // case has set it. An unset path has no marker and stays as it is.
  want.Top.Pseudonymise = expand(want.Top.Pseudonymise);
  EXPECT_EQ(config, With([&](Config& c) {
              c.Port = 9100;
              // A refused top takes the whole mail log with it, although path is valid; port
              // outside the section applies.
              c.MailLog = GetParam().off ? MailLogConfig{} : want;
            }));
  std::string error = expand(GetParam().error);
  if (error.empty()) {
    // Looser than the other tables: any text will do as long as it does not contain "error".
    EXPECT_EQ(capture.Text().find("error"), std::string::npos) << capture.Text();
  } else {
    EXPECT_EQ(capture.Text(),
              "level=error msg=\"Failed to parse config file: " + error + "\"\n" + kUseDefault);
  }
}

// For cases that change nothing in top, and for refused ones, where the result is not used.
const auto kDefaults = [](MailLogTopConfig&) {};

INSTANTIATE_TEST_SUITE_P(
    Table, MailLogTopTest,
    testing::Values(
        TopCase{"NullMeansDefaults", "  top:\n", false, kDefaults, ""},
        TopCase{"EmptyMapMeansDefaults", "  top: {}\n", false, kDefaults, ""},
        TopCase{"Every key",
                "  top:\n    window: 30m\n    size: 1000\n    sasl_users: false\n"
                "    clients: no\n    destinations: true\n    pseudonymise: @DIR@/key\n",
                false,
                [](MailLogTopConfig& t) {
                  // No line is needed for destinations: true, since it is the default already.
                  t.Window = std::chrono::minutes(30);
                  t.Size = 1000;
                  t.SaslUsers = false;
                  t.Clients = false;
                  t.Pseudonymise = "@DIR@/key";
                },
                ""},
        TopCase{"WindowBounds", "  top: {window: 1m, size: 1}\n", false,
                [](MailLogTopConfig& t) {
                  t.Window = std::chrono::minutes(1);
                  t.Size = 1;
                },
                ""},
        TopCase{"WindowTooShort", "  top: {window: 59s}\n", true, kDefaults,
                "maillog: top: window 59s is out of range (1m to 24h)"},
        TopCase{"WindowTooLong", "  top: {window: 24h1s}\n", true, kDefaults,
                "maillog: top: window 24h0m1s is out of range (1m to 24h)"},
        TopCase{"SizeZero", "  top: {size: 0}\n", true, kDefaults,
                "yaml: unmarshal errors: line 4: maillog: top: size 0 is out of range (1 to "
                "1000)"},
        TopCase{"SizeTooLarge", "  top: {size: 1001}\n", true, kDefaults,
                "yaml: unmarshal errors: line 4: maillog: top: size 1001 is out of range (1 to "
                "1000)"},
        TopCase{"UnknownKey", "  top: {users: true}\n", true, kDefaults,
                "yaml: unmarshal errors: line 4: field users not found in type "
                "exporter.MailLogTopConfig"},
        TopCase{
            "KeyFileMissing", "  top: {pseudonymise: @DIR@/none}\n", true, kDefaults,
            "yaml: unmarshal errors: line 4: maillog: top: pseudonymise: open @DIR@/none: no such "
            "file or directory"},
        TopCase{"KeyFileEmpty", "  top: {pseudonymise: @DIR@/empty}\n", true, kDefaults,
                "yaml: unmarshal errors: line 4: maillog: top: pseudonymise: key file "
                "\\\"@DIR@/empty\\\" is empty"},
        // One trailing newline is not the key's.
        TopCase{"KeyTooShort", "  top: {pseudonymise: @DIR@/short}\n", true, kDefaults,
                "yaml: unmarshal errors: line 4: maillog: top: pseudonymise: key file "
                "\\\"@DIR@/short\\\" holds a key of 15 bytes; at least 16 are needed (openssl "
                "rand -hex 32 > key)"}),
    [](const testing::TestParamInfo<TopCase>& info) {
      // Test names may not contain spaces: "Every key" becomes Everykey.
      std::string name = info.param.name;
      std::erase(name, ' ');
      return name;
    });

TEST_F(ConfigFileTest, TopNeedsAMailLog) {
  // A null top switches the section on, as in NullMeansDefaults, but here nothing says where the
  // mail log is.
  Use("port: 9100\nmaillog:\n  top:\n");
  testsupport::LogCapture capture;
  Config config = DefaultConfig();
  LoadConfig(config);
  // The whole of maillog falls back to its default and the port still applies.
  EXPECT_EQ(config, With([](Config& c) { c.Port = 9100; }));
  EXPECT_EQ(capture.Text(),
            std::string("level=error msg=\"Failed to parse config file: maillog: top is given "
                        "without path or journal\"\n") +
                kUseDefault);
}

}  // namespace
}  // namespace mailgauge::exporter
