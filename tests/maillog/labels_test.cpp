// README's table of the mail log's labels against what the daemon registers:
// every label of every family has its row, and each closed list of values
// is the code's own.
#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/temp_dir.h"
#include "maillog/ingest.h"
#include "maillog/parser.h"
#include "maillog/vocabulary.h"

namespace mailgauge::maillog {
namespace {

namespace prom = platform::prom;
using Values = std::set<std::string>;
using Key = std::pair<std::string, std::string>;  // family, label

// Each family's labels, and the values each label holds.
struct Labels : prom::MetricSink {
  std::map<Key, Values> values;
  void Send(prom::Metric m) override {
    const std::vector<std::string>& names = m.desc->variable_labels();
    for (std::size_t i = 0; i < names.size(); ++i)
      values[{m.desc->fq_name(), names[i]}].insert(m.label_values[i]);
  }
};

// The rows of README's table, "| `family` | `label` | values |".
std::map<Key, std::string> ReadmeRows() {
  std::ifstream in(FIXTURE_DIR "/../../README.md");
  std::map<Key, std::string> rows;
  bool in_table = false;
  static const std::regex row(R"(^\| `([a-z_]+)` \| `([a-z_]+)` \| (.*) \|$)");
  for (std::string line; std::getline(in, line);) {
    if (line == "| family | label | values |") {
      in_table = true;
      continue;
    }
    if (!in_table || line.starts_with("|---")) continue;
    std::smatch m;
    if (!std::regex_match(line, m, row)) break;
    EXPECT_TRUE(rows.emplace(Key{m[1], m[2]}, m[3]).second) << "twice: " << line;
  }
  return rows;
}

// The values of a cell that lists them all ("`a`, `b`"); none for one that
// describes an open set.
std::optional<Values> ClosedList(const std::string& cell) {
  static const std::regex list(R"(^`[^`]+`(, `[^`]+`)*$)");
  if (!std::regex_match(cell, list)) return std::nullopt;
  Values out;
  static const std::regex item("`([^`]+)`");
  for (std::sregex_iterator it(cell.begin(), cell.end(), item), end; it != end; ++it)
    out.insert((*it)[1]);
  return out;
}

Values Of(std::span<const std::string_view> words) { return {words.begin(), words.end()}; }

TEST(LabelsTest, ReadmeNamesEveryLabelOfEveryFamily) {
  exporter::MailLogTopConfig top;
  top.Enabled = true;
  // A main.cf with a blocklist, whose families exist from the start.
  testsupport::TempDir dir;
  Ingest ingest({"postfix"}, top,
                dir.Write("main.cf", "postscreen_dnsbl_sites = zen.spamhaus.org*2\n"));
  Labels at_start;
  ingest.Collect(at_start);
  // The real log and a line not understood: every family born at its first
  // event has one.
  std::ifstream log(FIXTURE_DIR "/postfix_mail.log");
  for (std::string line; std::getline(log, line);) ingest.Line(line);
  ingest.Line("not a syslog line");
  Labels registered;
  ingest.Collect(registered);
  std::map<Key, std::string> rows = ReadmeRows();
  ASSERT_FALSE(rows.empty());

  std::set<Key> families, documented;
  for (const auto& [key, values] : registered.values) families.insert(key);
  for (const auto& [key, cell] : rows) documented.insert(key);
  EXPECT_EQ(documented, families);

  Values postscreen = Of(PostscreenVerdicts());
  postscreen.insert("reject");
  // The code's vocabulary of each label a README row lists in full.
  const std::map<Key, Values> vocabulary = {
      {{"postfix_smtpd_rejects_total", "stage"}, Of(RejectStages())},
      {{"postfix_smtpd_tls_connections_total", "protocol"}, Of(TlsProtocols())},
      {{"postfix_delivery_attempts_total", "status"}, Of(Statuses())},
      {{"postfix_delivery_delay_seconds", "status"}, Of(Statuses())},
      {{"postfix_top_destination_attempts", "status"}, Of(Statuses())},
      {{"postfix_cleanup_actions_total", "action"}, Of(CleanupActions())},
      {{"postfix_postscreen_actions_total", "action"}, postscreen},
      {{"postfix_smtp_tls_connections_total", "level"}, Of(TlsLevels())},
  };
  for (const auto& [key, cell] : rows) {
    std::optional<Values> listed = ClosedList(cell);
    if (!listed) continue;
    std::string what = key.first + "{" + key.second + "}";
    // What is published from the start is listed; a family of one label
    // published from the start lists exactly that.
    const Values& zero = at_start.values[key];
    for (const std::string& v : zero) EXPECT_TRUE(listed->contains(v)) << what << ": " << v;
    bool whole = !zero.empty() && zero.size() == registered.values[key].size() &&
                 std::count_if(rows.begin(), rows.end(), [family = key.first](const auto& r) {
                   return r.first.first == family;
                 }) == 1;
    if (auto it = vocabulary.find(key); it != vocabulary.end()) {
      EXPECT_EQ(*listed, it->second) << what;
    } else if (key.second == "severity") {
      for (const std::string& word : *listed)
        EXPECT_NE(ParseMessage("smtpd", word + ": text").severity, Severity::kNone) << word;
      EXPECT_EQ(listed->size(), static_cast<std::size_t>(Severity::kPanic)) << what;
    } else {
      EXPECT_TRUE(whole) << what << ": a list nothing in the code holds it to";
      EXPECT_EQ(*listed, zero) << what;
    }
  }
}

}  // namespace
}  // namespace mailgauge::maillog
