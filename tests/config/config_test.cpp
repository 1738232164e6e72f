/*
 * Tests the start-up check of the scrape settings, the precedence of the command line over the
 * file, the flags themselves and the decoding of the file's keys. Log output is compared as exact
 * text, so a LogCapture has to exist before the call under test. The flag values belong to the
 * process and not to the parser, so they are read through CommandLineValues() after a parse.
 */
#include "config/config.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/log_capture.h"

namespace mailgauge::config {
namespace {

struct CheckCase {
  std::string uri;
  bool insecure;
  // The URI after the check: unchanged when usable, empty when refused.
  std::string want_uri;
  std::string want_log;
};

class StartUpCheck : public testing::TestWithParam<CheckCase> {};

TEST_P(StartUpCheck, WarnsAndDropsAnUnusableScrapeUri) {
  testsupport::LogCapture capture;
  Flags flags{GetParam().uri, GetParam().insecure};
  CheckScrapeSettings(flags);
  EXPECT_EQ(flags.ScrapeUri, GetParam().want_uri);
  EXPECT_EQ(flags.Insecure, GetParam().insecure);
  EXPECT_EQ(capture.Text(), GetParam().want_log);
}

constexpr const char* kInsecureLine =
    "level=warning msg=\"Insecure mode enabled, this is not recommended for production use.\"\n";

// Only the scheme and the syntax count, so "http:" passes without a host. "localhost:9154" reads
// as the scheme localhost. In the case with "%zz" the percent sign is at offset 9, and the first
// character that is no hex digit at 10. The insecure warning comes after those about the URI.
INSTANTIATE_TEST_SUITE_P(
    Table, StartUpCheck,
    testing::Values(
        CheckCase{"", false, "", ""},
        CheckCase{"http://localhost:9154/metrics", false, "http://localhost:9154/metrics", ""},
        CheckCase{"HTTPS://example.org", false, "HTTPS://example.org", ""},
        CheckCase{"http:", false, "http:", ""},
        CheckCase{"ftp://example.org", false, "",
                  "level=warning msg=\"Invalid scrape uri: unsupported scheme: ftp\"\n"
                  "level=warning msg=\"Use default scrape uri: \"\n"},
        CheckCase{"/metrics", false, "",
                  "level=warning msg=\"Invalid scrape uri: unsupported scheme: \"\n"
                  "level=warning msg=\"Use default scrape uri: \"\n"},
        CheckCase{"localhost:9154", false, "",
                  "level=warning msg=\"Invalid scrape uri: unsupported scheme: localhost\"\n"
                  "level=warning msg=\"Use default scrape uri: \"\n"},
        CheckCase{"http://a/%zz", false, "",
                  "level=warning msg=\"Invalid scrape uri: invalid URI format: parse "
                  "\\\"http://a/%zz\\\": invalid character at offset 10\"\n"
                  "level=warning msg=\"Use default scrape uri: \"\n"},
        CheckCase{"", true, "", kInsecureLine},
        CheckCase{"ftp://x", true, "",
                  std::string("level=warning msg=\"Invalid scrape uri: unsupported scheme: ftp\"\n"
                              "level=warning msg=\"Use default scrape uri: \"\n") +
                      kInsecureLine}));

TEST(OverrideScrapeUri, ReplacesTheFilesValueOnlyWhenGiven) {
  testsupport::LogCapture capture;
  Settings settings{"http://file", true};
  OverrideScrapeUri(Flags{"", false}, settings);
  EXPECT_EQ(settings.ScrapeUri, "http://file");
  EXPECT_EQ(capture.Text(), "");

  OverrideScrapeUri(Flags{"http://cli", false}, settings);
  EXPECT_EQ(settings.ScrapeUri, "http://cli");
  // The file said true and the flags false; the file's value stands.
  EXPECT_TRUE(settings.Insecure) << "the insecure switch is never copied";
  EXPECT_EQ(capture.Text(),
            "level=info msg=\"Using command-line parameters to override configuration "
            "parameters\"\n");
}

TEST(DeclareFlags, ScrapeFlagsFillTheProcessValues) {
  platform::flags::Parser parser;
  DeclareFlags(parser);
  std::string usage = parser.Usage("prog");
  std::size_t scrape = usage.find("  -s, --scrape_uri=SCRAPE_URI");
  std::size_t insecure = usage.find(
      "      --[no-]insecure  Ignore server certificate if using https, Default: false.\n");
  // Asserted, because the order checks below mean nothing with npos.
  ASSERT_NE(scrape, std::string::npos) << usage;
  ASSERT_NE(insecure, std::string::npos) << usage;
  EXPECT_LT(usage.find("--help"), scrape);
  EXPECT_LT(scrape, insecure);

  std::vector<std::string> args{"-s", "http://x", "--insecure"};
  ASSERT_TRUE(parser.Parse(args).ok());
  EXPECT_EQ(CommandLineValues().ScrapeUri, "http://x");
  EXPECT_TRUE(CommandLineValues().Insecure);
  // A parse starts from the defaults: an empty command line clears what the one before it set.
  ASSERT_TRUE(parser.Parse({}).ok());
  EXPECT_EQ(CommandLineValues().ScrapeUri, "");
  EXPECT_FALSE(CommandLineValues().Insecure);
}

TEST(SettingsRecord, DecodesItsKeysAndIgnoresTheOthers) {
  Settings settings;
  // The port and log keys are for other readers of the same file and must not fail this one; yes
  // is a YAML 1.1 boolean.
  platform::Error err = platform::yaml::Decode(
      "port: 9100\nscrape_uri: http://file\ninsecure: yes\nlog: ~\n", SettingsRecord(settings));
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(settings.ScrapeUri, "http://file");
  EXPECT_TRUE(settings.Insecure);
}

}  // namespace
}  // namespace mailgauge::config
