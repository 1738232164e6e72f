/*
 * Checks how the master process is found through its pid file, how a version string is accepted,
 * and how both become metrics. The first tests call the free functions directly with good and bad
 * input. The collector tests then drive a MasterCollector through a Sink, which the Collect helper
 * flattens into a map that can be compared whole. They also count lines on stderr, since a change
 * of state should be logged once and a repeat not at all. The last group runs fake postconf
 * scripts found through a temporary main.cf; it changes PATH for the whole process and puts it
 * back after each test.
 */
#include "metrics/master.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../support/capture_fd.h"
#include "../support/temp_dir.h"

namespace mailgauge::metrics {
namespace {

namespace prom = platform::prom;

// One row of the pid file table. Since 0 is never an accepted pid, want doubles as the switch:
// nonzero means the read must succeed with that pid, 0 means it must fail with want_error
// somewhere in the message.
struct PidFileCase {
  std::string name;
  std::string content;
  pid_t want;              // 0: refused
  std::string want_error;  // a part of the refusal
};

class PidFileTest : public testing::TestWithParam<PidFileCase> {};

TEST_P(PidFileTest, ReadsPostfixsFormOnly) {
  testsupport::TempDir dir;
  platform::Result<pid_t> pid = ReadPidFile(dir.Write("master.pid", GetParam().content));
  if (GetParam().want != 0) {
    // ASSERT rather than EXPECT, because the next line reads value(), which needs a successful
    // result. The streamed error() is evaluated just when the assertion fails, so it is not
    // touched on success.
    ASSERT_TRUE(pid.ok()) << pid.error().message();
    EXPECT_EQ(pid.value(), GetParam().want);
  } else {
    ASSERT_FALSE(pid.ok()) << pid.value();
    EXPECT_NE(pid.error().message().find(GetParam().want_error), std::string::npos)
        << pid.error().message();
  }
}

constexpr const char* kNotAPid = "does not hold a pid";

// The bound rows count the whole file: kMaxPidFileBytes - 3 blanks plus the three bytes of "42\n"
// fill the limit exactly, and one more blank goes over it. 2147483647 is the largest signed 32-bit
// value, so 2147483648 must be refused and not wrap. The Nul row passes its length 4 explicitly,
// as a plain C string would end at the zero byte. The lambda turns each row's name into the test
// name, so names must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Table, PidFileTest,
    testing::Values(
        // Postfix right-aligns the pid in a padded field.
        PidFileCase{"RightAligned", fmt::format("{:>32}\n", 31437), 31437, ""},
        PidFileCase{"Unpadded", "31437\n", 31437, ""}, PidFileCase{"One", "1\n", 1, ""},
        PidFileCase{"LargestPid", "2147483647\n", 2147483647, ""},
        PidFileCase{"AtTheBound", std::string(kMaxPidFileBytes - 3, ' ') + "42\n", 42, ""},
        PidFileCase{"OverTheBound", std::string(kMaxPidFileBytes - 2, ' ') + "42\n", 0,
                    "holds more than 128 bytes"},
        PidFileCase{"Huge", std::string(1 << 20, '7') + "\n", 0, "holds more than 128 bytes"},
        PidFileCase{"NoNewline", "31437", 0, kNotAPid}, PidFileCase{"Empty", "", 0, kNotAPid},
        PidFileCase{"OnlyBlanks", "     \n", 0, kNotAPid},
        // kill(0, 0) and kill(-1, 0) would name process groups.
        PidFileCase{"Zero", "0\n", 0, kNotAPid}, PidFileCase{"Negative", "-1\n", 0, kNotAPid},
        PidFileCase{"Plus", "+7\n", 0, kNotAPid},
        PidFileCase{"TooLarge", "2147483648\n", 0, kNotAPid},
        PidFileCase{"Overflow", "99999999999999999999999\n", 0, kNotAPid},
        PidFileCase{"NonDigit", "12a\n", 0, kNotAPid}, PidFileCase{"Word", "master\n", 0, kNotAPid},
        PidFileCase{"Tab", "\t12\n", 0, kNotAPid},
        PidFileCase{"TrailingBlank", "12 \n", 0, kNotAPid},
        PidFileCase{"TwoLines", "12\n13\n", 0, kNotAPid},
        PidFileCase{"TwoNewlines", "12\n\n", 0, kNotAPid},
        PidFileCase{"Nul", std::string("12\0\n", 4), 0, kNotAPid}),
    [](const auto& info) { return info.param.name; });

TEST(PidFileTest, RefusesWhatIsNotARegularFileWithoutWaiting) {
  testsupport::TempDir dir;
  platform::Result<pid_t> missing = ReadPidFile(dir / "master.pid");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "open " + (dir / "master.pid") + ": no such file or directory");

  // A FIFO nobody writes to would block a plain open.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  platform::Result<pid_t> fifo = ReadPidFile(dir / "fifo");
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().message(), (dir / "fifo") + " is not a regular file");

  // The link's target holds a well-formed pid file, so a refusal can come just from the link
  // itself and not from the content.
  std::filesystem::create_symlink(dir.Write("real.pid", "12\n"), dir / "link.pid");
  EXPECT_FALSE(ReadPidFile(dir / "link.pid").ok()) << "links are not followed";
}

// The pid of a process that has ended and been reaped.
pid_t DeadPid() {
  // The child leaves through _exit, so it runs no exit handlers and flushes no stdio buffers
  // copied from the test process. The waitpid matters: an unreaped child stays as a zombie whose
  // pid still exists, and a probe would still find it.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST(ProbeProcessTest, LiveAndDeadProcesses) {
  // An Error converts to true when it holds a failure, so false here means the process was found.
  // The test's own pid is certain to be alive.
  EXPECT_FALSE(ProbeProcess(::getpid()));
  pid_t dead = DeadPid();
  platform::Error err = ProbeProcess(dead);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), fmt::format("no process has pid {}", dead));
}

TEST(VersionTest, OnlyVersionsPostfixGivesItself) {
  for (const char* good : {"3.7.11", "2.11.3", "3.9-20231015", "3.10-20240920-nonprod",
                           "3.8.4+dfsg", "10.0", "3.7.11~rc1"}) {
    EXPECT_TRUE(IsPostfixVersion(good)) << good;
  }
  // These cover too few or empty number parts, stray blanks and newlines, a suffix mark with
  // nothing after it, a leading letter, and bytes outside ASCII. The quote, brace and newline
  // cases matter because the version ends up as a metric label value.
  for (const char* bad :
       {"", "3", "3.", ".3", "3..7", "3.7.", "a.b", "3.7.11 ", " 3.7.11", "3.7.11\n", "3.7-",
        "3.7_1", "3.7.11,", "3.7.11<script>", "3.7.11\"}", "3.7-a b", "3.7-\xc3\xa9", "v3.7"}) {
    EXPECT_FALSE(IsPostfixVersion(bad)) << bad;
  }
  // "3." takes two characters, so kMaxVersionLength - 2 further digits give a string of exactly
  // the allowed length, and one more digit must be refused.
  std::string longest = "3." + std::string(kMaxVersionLength - 2, '1');
  EXPECT_TRUE(IsPostfixVersion(longest));
  EXPECT_FALSE(IsPostfixVersion(longest + "1"));
}

// Keeps the metrics sent to it, in order, so they can be inspected after the collection has ended.
class Sink : public prom::MetricSink {
 public:
  void Send(prom::Metric m) override { metrics.push_back(std::move(m)); }
  std::vector<prom::Metric> metrics;
};

// name{label values} -> value
std::map<std::string, double> Collect(MasterCollector& master) {
  Sink sink;
  master.Collect(sink);
  std::map<std::string, double> out;
  for (const prom::Metric& m : sink.metrics) {
    std::string key = m.desc->fq_name();
    for (const std::string& v : m.label_values) key += "{" + v + "}";
    out[key] = m.value;
  }
  return out;
}

TEST(MasterCollectorTest, UpWhileThePidFileNamesALiveProcessAndSaysEachChangeOnce) {
  testsupport::TempDir spool;
  MasterCollector master(spool.path().string());
  const std::string pid_file = spool / "pid/master.pid";
  EXPECT_EQ(master.PidFile(), pid_file);
  testsupport::CaptureFd stderr_capture;
  // Counts the newlines captured so far. The count is cumulative, so the expected numbers below
  // run 1, 2, 3, 4 over seven scrapes.
  auto lines = [&] {
    std::string text = stderr_capture.Text();
    return std::count(text.begin(), text.end(), '\n');
  };

  using Figures = std::map<std::string, double>;
  // The spool has no pid directory yet, so opening the file fails. The second identical scrape
  // must report 0 again without a second line.
  EXPECT_EQ(Collect(master), (Figures{{"postfix_master_up", 0}}));
  EXPECT_EQ(Collect(master), (Figures{{"postfix_master_up", 0}}));
  EXPECT_EQ(lines(), 1) << stderr_capture.Text();
  EXPECT_NE(stderr_capture.Text().find("postfix_master_up 0: open " + pid_file +
                                       ": no such file or directory"),
            std::string::npos)
      << stderr_capture.Text();

  std::filesystem::create_directory(spool / "pid");
  spool.Write("pid/master.pid", fmt::format("{:>32}\n", ::getpid()));
  EXPECT_EQ(Collect(master), (Figures{{"postfix_master_up", 1}}));
  EXPECT_EQ(Collect(master), (Figures{{"postfix_master_up", 1}}));
  EXPECT_EQ(lines(), 2);
  EXPECT_NE(stderr_capture.Text().find(
                fmt::format("postfix_master_up 1: the master runs as pid {}", ::getpid())),
            std::string::npos);

  // The file is well formed here but names a process that is gone, so the collector must probe the
  // pid and not merely parse it.
  pid_t dead = DeadPid();
  spool.Write("pid/master.pid", fmt::format("{:>32}\n", dead));
  EXPECT_EQ(Collect(master), (Figures{{"postfix_master_up", 0}}));
  EXPECT_EQ(lines(), 3);
  EXPECT_NE(stderr_capture.Text().find(fmt::format(
                "postfix_master_up 0: no process has pid {}, named by {}", dead, pid_file)),
            std::string::npos)
      << stderr_capture.Text();

  // The value stays 0 from the step before and just the reason differs, yet a fourth line is
  // expected. The remembered state therefore has to include the reason, not the value alone.
  spool.Write("pid/master.pid", "garbage\n");
  EXPECT_EQ(Collect(master), (Figures{{"postfix_master_up", 0}}));
  EXPECT_EQ(Collect(master), (Figures{{"postfix_master_up", 0}}));
  EXPECT_EQ(lines(), 4) << "a new reason is a change";
}

TEST(MasterCollectorTest, TheLatestValidVersionWins) {
  testsupport::TempDir spool;
  // The trailing slash must not show up doubled in the pid file path.
  MasterCollector master(spool.path().string() + "/");
  EXPECT_EQ(master.PidFile(), spool / "pid/master.pid");
  testsupport::CaptureFd quiet;
  using Figures = std::map<std::string, double>;
  master.SetVersion("");  // postconf absent
  EXPECT_EQ(Collect(master), (Figures{{"postfix_master_up", 0}}));
  // The second version replaces the first, so a single postfix_info series remains instead of one
  // for each version seen.
  master.SetVersion("3.7.10");
  master.SetVersion("3.7.11");
  EXPECT_EQ(Collect(master), (Figures{{"postfix_master_up", 0}, {"postfix_info{3.7.11}", 1}}));
  // A refused version must leave the last good one in place. The first string would close the
  // label and start a metric line of its own; the second is 200 digits without a dot.
  master.SetVersion("3.7.11\"} 1\nevil{x=\"");
  master.SetVersion(std::string(200, '9'));
  EXPECT_EQ(Collect(master), (Figures{{"postfix_master_up", 0}, {"postfix_info{3.7.11}", 1}}));
}

// The mail-log thread sets the version while scrapes read it and the state.
TEST(MasterCollectorTest, ScrapesAndTheLogThreadShareIt) {
  testsupport::TempDir spool;
  std::filesystem::create_directory(spool / "pid");
  spool.Write("pid/master.pid", fmt::format("{}\n", ::getpid()));
  MasterCollector master(spool.path().string());
  testsupport::CaptureFd quiet;
  std::atomic<bool> done{false};
  std::thread log_thread([&] {
    for (int i = 0; i < 2000; ++i) master.SetVersion(i % 2 ? "3.7.11" : "3.8.4");
    done = true;
  });
  std::vector<std::thread> scrapes;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 2; ++t) {
    scrapes.emplace_back([&] {
      // A scrape may run before the first SetVersion and then holds one metric, which is fine.
      // With two, the label must be one of the two versions in full. The lookup with [] comes
      // first and adds a 0 if the metric is missing, so that also counts as wrong.
      while (!done) {
        std::map<std::string, double> got = Collect(master);
        if (got["postfix_master_up"] != 1 ||
            (got.size() == 2 && !got.contains("postfix_info{3.7.11}") &&
             !got.contains("postfix_info{3.8.4}"))) {
          ++wrong;
        }
      }
    });
  }
  // The log thread is joined first because it sets done, which ends the scrape loops. Its last
  // step is i = 1999, which is odd, so 3.7.11 must be the version left at the end.
  log_thread.join();
  for (std::thread& t : scrapes) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(Collect(master).count("postfix_info{3.7.11}"), 1u);
}

class PostconfTest : public testing::Test {
 protected:
  void SetUp() override {
    // PATH names another postconf: only main.cf's command_directory counts.
    if (const char* path = std::getenv("PATH")) saved_ = path;
    // 6.6.6 has the form of a valid version, so a wrongly run decoy would show up as a result
    // instead of being refused. With PATH holding just this directory, a script that inherits it
    // must use shell builtins or absolute paths.
    std::string decoy = decoy_.Write("postconf", "#!/bin/sh\necho 6.6.6\n");
    ::chmod(decoy.c_str(), 0755);
    ::setenv("PATH", decoy_.path().c_str(), 1);
    main_cf_ = etc_.Write("main.cf", "command_directory = " + bin_.path().string() + "\n");
  }
  void TearDown() override { ::setenv("PATH", saved_.c_str(), 1); }
  // Installs a script body as the postconf in command_directory, replacing any earlier one, and
  // makes it executable.
  void Fake(const std::string& script) {
    std::string path = bin_.Write("postconf", "#!/bin/sh\n" + script);
    ::chmod(path.c_str(), 0755);
  }
  testsupport::TempDir bin_, decoy_, etc_;
  std::string saved_, main_cf_;
};

TEST_F(PostconfTest, TakesTheBuiltInVersionAndRefusesAnythingElse) {
  // Answers only the question the daemon is meant to ask.
  Fake("[ \"$*\" = \"-d -h mail_version\" ] && echo 3.8.4 || echo 6.6.6\n");
  // "$*" joins the arguments with blanks, so any other argument or order makes the fake answer
  // 6.6.6. Success must also be silent.
  testsupport::CaptureFd log;
  EXPECT_EQ(PostconfVersion(main_cf_), "3.8.4");
  EXPECT_EQ(log.Text(), "");

  struct Bad {
    std::string script;
    std::string said;
  };
  // Two valid versions on two lines are still refused. With exec the endless writer replaces the
  // shell, so output has to be cut off at a limit instead of read to its end.
  for (const Bad& bad : {Bad{"echo '3.8.4\"} 1'\n", "printed no version"},
                         Bad{"echo 3.8.4; echo 3.9\n", "printed no version"},
                         Bad{"echo 'postconf: fatal: no main.cf' >&2; exit 1\n", "exit status 1"},
                         Bad{"exec /usr/bin/yes 3.8.4\n", "wrote more than 256 bytes"}}) {
    Fake(bad.script);
    testsupport::CaptureFd capture;
    EXPECT_EQ(PostconfVersion(main_cf_), "") << bad.script;
    std::string text = capture.Text();
    EXPECT_NE(text.find("postfix_info: "), std::string::npos) << text;
    EXPECT_NE(text.find(bad.said), std::string::npos) << text;
    // Still one line in all, even for the script that writes its own message to stderr.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  }
}

TEST_F(PostconfTest, RunsPostconfFromCommandDirectoryOnly) {
  Fake("echo 3.8.4\n");
  struct {
    std::string main_cf;  // its text; "-" for none at all
    std::string version;
    std::string said;  // a part of the one line said, or nothing said
  } cases[] = {
      {"command_directory = " + bin_.path().string() + "/\n", "3.8.4", ""},
      {"command_directory =\n  " + bin_.path().string() + "\n", "3.8.4", ""},
      {"command_directory = " + etc_.path().string() + "\n", "", ""},  // no postconf there
      {"command_directory = bin\n", "", "is not a plain absolute path; postconf not run"},
      {"command_directory = $prefix/sbin\n", "", "is not a plain absolute path"},
      {"command_directory =\n", "", "is not a plain absolute path"},
  };
  for (const auto& c : cases) {
    // Overwrites the file main_cf_ names, while the fake postconf stays in bin_. The rows show
    // that a trailing slash and a value continued on an indented line are accepted, and that a
    // directory without postconf gives an empty version and no message.
    etc_.Write("main.cf", c.main_cf);
    testsupport::CaptureFd capture;
    EXPECT_EQ(PostconfVersion(main_cf_), c.version) << c.main_cf;
    std::string text = capture.Text();
    if (c.said.empty()) {
      EXPECT_EQ(text, "") << c.main_cf;
    } else {
      EXPECT_NE(text.find(c.said), std::string::npos) << text;
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }
  }
  // Without main.cf, or with one that cannot be read, Postfix's /usr/sbin
  // (whatever this host has there), never the decoy in PATH.
  EXPECT_NE(PostconfVersion(etc_.Path("missing.cf")), "6.6.6");
  std::string fifo = etc_.Path("fifo.cf");
  // Nothing ever writes to this FIFO, so an open that waits for a writer would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  testsupport::CaptureFd capture;
  // The result depends on what the host has installed, so the test can just rule out the decoy's
  // answer.
  EXPECT_NE(PostconfVersion(fifo), "6.6.6");
  EXPECT_NE(capture.Text().find("postfix_info: open " + fifo +
                                ": not a regular file; postconf taken from /usr/sbin\n"),
            std::string::npos)
      << capture.Text();
}

}  // namespace
}  // namespace mailgauge::metrics
