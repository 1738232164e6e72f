/*
 * Checks that the Postfix version is taken only from the master daemon's own start line. A table
 * first runs the matcher on bare service and text pairs, where an empty result means no match. The
 * last test then feeds log lines and journal records through an Ingest and collects what its
 * callback receives, first with input that must leave it silent and then with real starts.
 */
#include "maillog/master_start.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "maillog/ingest.h"

namespace mailgauge::maillog {
namespace {

constexpr const char* kStarted = "daemon started -- version 3.7.11, configuration /etc/postfix";

struct StartCase {
  std::string name;
  std::string service;
  std::string text;
  // Compared as the exact token, so "3.9-20231015" has to come back with its suffix.
  std::string want;  // empty: not the master's start line
};

class MasterStartTest : public testing::TestWithParam<StartCase> {};

TEST_P(MasterStartTest, OnlyTheMastersOwnLineWhole) {
  EXPECT_EQ(MasterStartVersion(GetParam().service, GetParam().text), GetParam().want);
}

// A match needs the fixed opening at the very start, a version without blanks, then at once the
// configuration with an absolute path. "3.7.11, evil, configuration /etc/postfix" fails on the
// middle part.
INSTANTIATE_TEST_SUITE_P(
    Table, MasterStartTest,
    testing::Values(
        StartCase{"Real", "master", kStarted, "3.7.11"},
        StartCase{"Instance", "master",
                  "daemon started -- version 3.7.11, configuration /tmp/postfix-4SLlKJ/out/etc",
                  "3.7.11"},
        StartCase{"Snapshot", "master",
                  "daemon started -- version 3.9-20231015, configuration /etc/postfix",
                  "3.9-20231015"},
        // Checked as a version by whoever publishes it, not here.
        StartCase{"AnyToken", "master", "daemon started -- version x, configuration /e", "x"},
        StartCase{"OtherDaemon", "smtpd", kStarted, ""},
        StartCase{"ServiceUnderMaster", "submission/master", kStarted, ""},
        StartCase{"Reload", "master", "reload -- version 3.7.11, configuration /etc/postfix", ""},
        StartCase{"WithSeverity", "master", std::string("warning: ") + kStarted, ""},
        StartCase{"Indented", "master", std::string(" ") + kStarted, ""},
        StartCase{"NoConfiguration", "master", "daemon started -- version 3.7.11", ""},
        StartCase{"RelativeConfiguration", "master",
                  "daemon started -- version 3.7.11, configuration etc", ""},
        StartCase{"EmptyVersion", "master", "daemon started -- version , configuration /etc", ""},
        StartCase{"BlankInVersion", "master",
                  "daemon started -- version 3.7 11, configuration /etc/postfix", ""},
        StartCase{"SomethingBetween", "master",
                  "daemon started -- version 3.7.11, evil, configuration /etc/postfix", ""}),
    [](const auto& info) { return info.param.name; });

// Through the whole road: the hook hears the master's lines, in the file and
// the journal, and nothing a client can write into another daemon's line.
TEST(MasterStartTest, IngestHandsOverOnlyTheMastersStartLines) {
  auto ingest = std::make_shared<Ingest>(std::vector<std::string>{"postfix"});
  std::vector<std::string> heard;
  // Set before any input, and it holds a reference to heard, which must outlive every later call
  // into the Ingest.
  ingest->OnMasterStart([&heard](std::string_view v) { heard.emplace_back(v); });

  // A complete start line with a version used nowhere else, so any leak shows as 6.6.6.
  const std::string forged = "daemon started -- version 6.6.6, configuration /x";
  ingest->Line(
      "Dec 16 03:12:14 mx postfix/smtpd[7]: NOQUEUE: reject: RCPT from "
      "unknown[192.0.2.1]: 554 5.7.1 <" +
      forged + ">: Relay access denied; from=<" + forged + "> to=<a@b> proto=ESMTP helo=<" +
      forged + ">");
  // The right shape under a Postfix name, but from smtpd; the next line has the right service
  // under a program name that is not ours.
  ingest->Line("Dec 16 03:12:14 mx postfix/smtpd[7]: " + forged);
  ingest->Line("Dec 16 03:12:14 mx evil/master[7]: " + forged);
  ingest->Line("Dec 16 03:12:14 mx postfix/master[7]: warning: " + forged);
  // Whole as it stands, yet the cut flag alone must keep it from the callback.
  ingest->Line(std::string("Dec 16 03:12:14 mx postfix/master[7]: ") + kStarted, /*cut=*/true);
  ingest->Record("postfix/cleanup", forged);
  // The streamed part is evaluated only on failure, so front() is not called on an empty vector.
  EXPECT_TRUE(heard.empty()) << heard.front();

  ingest->Line(std::string("Dec 16 03:12:14 mx postfix/master[31437]: ") + kStarted);
  // A second instance is heard too, by the same callback and without its name.
  ingest->Line(
      "Dec 16 03:12:18 out postfix-out/master[31601]: daemon started -- version 3.8.4, "
      "configuration /etc/postfix-out");
  ingest->Record("postfix/master", "daemon started -- version 3.9.1, configuration /etc/postfix");
  // Order matters: one call for each start, in the order fed, with the journal record last.
  EXPECT_EQ(heard, (std::vector<std::string>{"3.7.11", "3.8.4", "3.9.1"}));
}

}  // namespace
}  // namespace mailgauge::maillog
