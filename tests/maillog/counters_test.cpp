// The closed vocabularies at work: master.cf's names, and families that
// forged program names and made-up DSNs cannot fill.
#include "maillog/counters.h"

#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "maillog/parser.h"
#include "maillog/services.h"

namespace mailgauge::maillog {
namespace {

namespace prom = platform::prom;

TEST(ServicesTest, MasterCfNamesAndLabels) {
  std::string warning;
  Services s = Services::Read(
      "# comment\n"
      "smtp      inet  n       -       y       -       -       smtpd\n"
      "amavis    unix  -       -       n       -       2       smtp\n"
      "  -o syslog_name=postfix/amavis\n"
      "127.0.0.1:10025 inet n  -       n       -       -       smtpd\n"
      "other     unix  -       -       n       -       -       pipe\n"
      "unknown   unix  -       -       n       -       -       pipe\n"
      "dovecot   unix  -       n       n       -       -       pipe\n",
      &warning);
  EXPECT_NE(warning.find("\"other\""), std::string::npos) << warning;
  struct {
    std::string_view service, label;
  } cases[] = {{"smtpd", "smtpd"},
               {"submission/smtpd", "submission/smtpd"},
               {"amavis/smtp", "amavis/smtp"},
               {"dovecot", "dovecot"},
               {"unknown", "unknown"},
               {"svc1", "other"},
               {"svc1/smtpd", "other"},
               {"amavis/svc1", "other"},
               {"amavis/smtp/smtp", "other"},
               {"127.0.0.1:10025/smtpd", "other"},
               {"-o", "other"},
               {"", "other"}};
  for (const auto& c : cases) EXPECT_EQ(s.Label(c.service), c.label) << c.service;
  EXPECT_EQ(Services().Label("amavis/smtp"), "other");
  EXPECT_EQ(Services::Load("/nonexistent/master.cf").Label("smtpd"), "smtpd");
}

// Samples as "name{v1,v2,...}".
struct Samples : prom::MetricSink {
  std::map<std::string, double> values;
  void Send(prom::Metric m) override {
    std::string key = m.desc->fq_name() + "{";
    for (const std::string& v : m.label_values) key += v + ",";
    values[key + "}"] = m.histogram ? static_cast<double>(m.histogram->count) : m.value;
  }
};

TEST(CountersTest, ForgedNamesAndCodesLeaveRealOutcomesTheirLabels) {
  Counters c{Services()};
  for (int i = 1; i <= 300; ++i) {
    std::string service = fmt::format("svc{}", i);
    c.Count(service, ParseMessage(service,
                                  "A1B2C3: to=<a@b>, relay=x, delay=1, dsn=2.0.0, "
                                  "status=sent (ok)"));
  }
  for (int i = 0; i < 256; ++i) {
    std::string text =
        fmt::format("A1B2C3: to=<a@b>, relay=x, delay=1, dsn={}.{}.{}, status=bounced (x)",
                    4 + i % 2, 8 + i / 16, 100 + i % 16);
    c.Count("smtp", ParseMessage("smtp", text));
  }
  c.Count("error", ParseMessage("error",
                                "D4EF9A721C2: to=<a@bounce.invalid>, relay=none, delay=0.37, "
                                "delays=0.03/0.17/0/0.16, dsn=5.1.2, status=bounced (refused)"));
  Samples got;
  c.Collect(got);
  EXPECT_EQ(got.values["postfix_delivery_attempts_total{error,bounced,5.1.2,}"], 1);
  EXPECT_EQ(got.values["postfix_delivery_attempts_total{smtp,bounced,4.x.x,}"], 128);
  EXPECT_EQ(got.values["postfix_delivery_attempts_total{smtp,bounced,5.x.x,}"], 128);
  EXPECT_EQ(got.values["postfix_log_lines_total{other,}"], 300);
  EXPECT_EQ(got.values["postfix_log_lines_total{error,}"], 1);
  EXPECT_EQ(got.values["postfix_delivery_attempts_total{other,sent,2.0.0,}"], 300);
}

TEST(CountersTest, CleanupRejectsCountOnlyRejects) {
  Counters c{Services()};
  for (std::string_view action : {"reject", "milter-reject", "warning", "hold", "discard"})
    c.Count("cleanup",
            ParseMessage("cleanup", fmt::format("4F1A2B: {}: header Subject: x from y[1.2.3.4]; "
                                                "from=<a@b> to=<c@d> proto=ESMTP helo=<x>: t",
                                                action)));
  Samples got;
  c.Collect(got);
  EXPECT_EQ(got.values["postfix_cleanup_rejects_total{reject,}"], 1);
  EXPECT_EQ(got.values["postfix_cleanup_rejects_total{milter-reject,}"], 1);
  EXPECT_FALSE(got.values.contains("postfix_cleanup_rejects_total{warning,}"));
  EXPECT_FALSE(got.values.contains("postfix_cleanup_rejects_total{discard,}"));
  EXPECT_EQ(got.values["postfix_cleanup_actions_total{hold,}"], 1);
  EXPECT_EQ(got.values["postfix_cleanup_actions_total{discard,}"], 1);
}

}  // namespace
}  // namespace mailgauge::maillog
