/*
 * Feeds mail events to TopTalkers and compares the samples that Collect sends with exact figures.
 * Each event and each Collect is given its time, so a window of 60 minutes can pass without
 * waiting. The sink below turns samples into a map keyed by family and labels, which lets a test
 * compare all families at once and notice a series too many. The label rules and the bounded
 * PendingIds are also tested on their own.
 */
#include "maillog/top.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../support/temp_dir.h"

namespace mailgauge::maillog {
namespace {

using std::chrono::minutes;

// The same text goes through both functions, as a user name may be nearly anything printable while
// a client must be an IP address. A user name is kept as written; an address is rewritten in one
// form, so 2001:DB8:0:0::1 becomes 2001:db8::1 and two spellings cannot make two series.
TEST(TopLabelsTest, UserNamesAndClientsThatMayBecomeLabels) {
  struct {
    std::string_view in;
    std::optional<std::string> user, client;
  } cases[] = {
      {"alice@example.com", "alice@example.com", std::nullopt},
      {"j\xc3\xbcrgen", "j\xc3\xbcrgen", std::nullopt},
      {"other", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"bad\xff", std::nullopt, std::nullopt},
      {"ad\xe2\x80\x8bmin", std::nullopt, std::nullopt},  // zero-width space
      {"tab\there", std::nullopt, std::nullopt},
      {"del\x7f", std::nullopt, std::nullopt},
      {"192.0.2.7", "192.0.2.7", "192.0.2.7"},
      {"2001:DB8:0:0::1", "2001:DB8:0:0::1", "2001:db8::1"},
      {"::ffff:192.0.2.7", "::ffff:192.0.2.7", "::ffff:192.0.2.7"},
      {"192.0.2.256", "192.0.2.256", std::nullopt},
      {"192.0.2.07", "192.0.2.07", std::nullopt},
      {"192.0.2", "192.0.2", std::nullopt},
      {"192.0.2.7 ", "192.0.2.7 ", std::nullopt},
      {"unknown", "unknown", std::nullopt},
      {"fe80::1%eth0", "fe80::1%eth0", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UserLabel(c.in), c.user) << c.in;
    EXPECT_EQ(ClientLabel(c.in), c.client) << c.in;
  }
  // The limit itself is allowed; a name one longer is refused, not cut, since cutting could merge
  // two users.
  EXPECT_EQ(UserLabel(std::string(kMaxUserLabel, 'u')), std::string(kMaxUserLabel, 'u'));
  EXPECT_EQ(UserLabel(std::string(kMaxUserLabel + 1, 'u')), std::nullopt);
  EXPECT_EQ(ClientLabel(std::string(4096, '1')), std::nullopt);
}

// Samples as "name{label}" or "name{label,label}".
struct Samples : platform::prom::MetricSink {
  std::map<std::string, double> values;
  void Send(platform::prom::Metric m) override {
    // Leaves Send at once when there are no labels, because the next line reads the first one.
    ASSERT_FALSE(m.label_values.empty());
    std::string labels = m.label_values[0];
    for (std::size_t i = 1; i < m.label_values.size(); ++i) labels += "," + m.label_values[i];
    values[m.desc->fq_name() + "{" + labels + "}"] = m.value;
  }
  // Adds up a family's series, "other" included, to check that no event was lost or counted twice.
  double Sum(std::string_view family) const {
    double sum = 0;
    for (const auto& [key, v] : values) {
      // The brace right after the name keeps out a longer family name that begins with the same
      // text.
      if (key.starts_with(family) && key[family.size()] == '{') sum += v;
    }
    return sum;
  }
};

// Size is how many series a family may name, with "other" on top. Fields not set here keep their
// defaults, so labels are plain unless a test sets Pseudonymise.
exporter::MailLogTopConfig Config(std::int64_t size, bool users, bool clients,
                                  bool destinations = false) {
  exporter::MailLogTopConfig c;
  c.Enabled = true;
  c.Window = minutes(60);
  c.Size = size;
  c.SaslUsers = users;
  c.Clients = clients;
  c.Destinations = destinations;
  return c;
}

TEST(TopTalkersTest, NamesTheMostAndAddsUpWithOther) {
  // With room for two names, carol's 10 go to "other" with the three refused names: 13.
  TopTalkers top(Config(2, true, true));
  auto at = minutes(5);
  for (int i = 0; i < 30; ++i) top.Submission("alice", at);
  for (int i = 0; i < 20; ++i) top.Submission("bob", at);
  for (int i = 0; i < 10; ++i) top.Submission("carol", at);
  // Forged names: counted, in "other", never a label of their own.
  top.Submission("other", at);
  top.Submission("x\xe2\x80\xaey", at);
  top.Submission(std::string(500, 'z'), at);
  // Another spelling of 2001:db8::1, the form expected in the label.
  for (int i = 0; i < 3; ++i) top.AuthFailure("2001:db8::0:1", at);
  top.AuthFailure("not-an-address", at);
  top.Reject("192.0.2.9", at);
  Samples s;
  top.Collect(s, minutes(30));
  // No submission here has a queue ID, so recipients stay at 0. A family that was asked for sends
  // its "other" even then.
  EXPECT_EQ(s.values, (std::map<std::string, double>{
                          {"postfix_top_sasl_user_messages{alice}", 30},
                          {"postfix_top_sasl_user_messages{bob}", 20},
                          {"postfix_top_sasl_user_messages{other}", 13},
                          {"postfix_top_sasl_user_recipients{other}", 0},
                          {"postfix_top_client_auth_failures{2001:db8::1}", 3},
                          {"postfix_top_client_auth_failures{other}", 1},
                          {"postfix_top_client_rejects{192.0.2.9}", 1},
                          {"postfix_top_client_rejects{other}", 0},
                      }));
  Samples later;
  // Events of minute 5 are exactly 60 minutes old at minute 65 and no longer count.
  top.Collect(later, minutes(65));  // the window has passed
  EXPECT_EQ(later.Sum("postfix_top_sasl_user_messages"), 0);
  EXPECT_EQ(later.values.at("postfix_top_sasl_user_messages{other}"), 0);
}

TEST(TopTalkersTest, OnlyTheFamiliesAskedFor) {
  TopTalkers top(Config(20, false, true));
  top.Submission("alice", minutes(1));
  top.Reject("192.0.2.1", minutes(1));
  Samples s;
  top.Collect(s, minutes(1));
  EXPECT_EQ(s.Sum("postfix_top_sasl_user_messages"), 0);
  // A sum of 0 would also fit a family sent with zeros; this proves it is not sent at all.
  EXPECT_FALSE(s.values.contains("postfix_top_sasl_user_messages{other}"));
  EXPECT_EQ(s.values.at("postfix_top_client_rejects{192.0.2.1}"), 1);
}

// Many distinct forged clients: the series stay at size + 1 and add up.
TEST(TopTalkersTest, DistinctClientsKeepTheFamilyBounded) {
  TopTalkers top(Config(5, false, true));
  for (int i = 0; i < 50'000; ++i) {
    // Spreads i over the last three octets, so each address is distinct: 300 gives 10.0.1.44.
    top.AuthFailure(fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255), minutes(1));
    // True for 2,500 of the 50,000 rounds, hence the total of 52,500 below.
    if (i % 20 == 0) top.AuthFailure("192.0.2.66", minutes(1));
  }
  Samples s;
  top.Collect(s, minutes(2));
  EXPECT_EQ(s.Sum("postfix_top_client_auth_failures"), 52'500);
  EXPECT_LE(s.values.size(), 2u + 6u);  // rejects: other only
  // The one client that returns must be named with its exact count, though the table has room for
  // five and 50,000 others pass through it.
  EXPECT_EQ(s.values.at("postfix_top_client_auth_failures{192.0.2.66}"), 2'500);
}

// Recipients join the submission by queue ID, once, at the first activation.
TEST(TopTalkersTest, RecipientsJoinTheirSubmission) {
  // Submission ties a queue ID to a user, Activation brings the recipient count for that ID, and
  // Removed drops an ID that still waits.
  TopTalkers top(Config(5, true, false));
  auto at = minutes(1);
  top.Submission("alice", at, "A1");
  top.Submission("alice", at, "A2");
  top.Submission("bob", at, "B1");
  top.Submission("ad\xe2\x80\x8bmin", at, "X1");  // refused: its recipients in "other"
  top.Submission("carol", at, "C1");
  top.Submission("dave", at);  // no queue ID: nothing to join
  top.Activation("A1", 3, at);
  top.Activation("A1", 3, at);  // a deferred message comes back: counted once
  top.Activation("A2", 1, at);
  top.Activation("B1", 50, at);
  top.Activation("X1", 2, at);
  top.Activation("Z9", 7, at);  // no authenticated submission
  top.Removed("C1");            // gone before activation
  top.Activation("C1", 4, at);
  Samples s;
  top.Collect(s, at);
  // 3 from A1 and 1 from A2; the second activation of A1 adds nothing.
  EXPECT_EQ(s.values.at("postfix_top_sasl_user_recipients{alice}"), 4);
  EXPECT_EQ(s.values.at("postfix_top_sasl_user_recipients{bob}"), 50);
  EXPECT_EQ(s.values.at("postfix_top_sasl_user_recipients{other}"), 2);
  EXPECT_FALSE(s.values.contains("postfix_top_sasl_user_recipients{carol}"));
  // 4 + 50 + 2. The 7 of Z9 and the 4 of C1 are in no series, not even "other", as no submission
  // was waiting for them.
  EXPECT_EQ(s.Sum("postfix_top_sasl_user_recipients"), 56);
}

// Past kPendingSubmissions waiting IDs the oldest is forgotten, never a
// count of another; an absurd recipient count is not believed.
TEST(TopTalkersTest, PendingIdsStayBounded) {
  TopTalkers top(Config(5, true, false));
  auto at = minutes(1);
  // The <= submits one ID more than may wait, which pushes out exactly Q0.
  for (std::size_t i = 0; i <= kPendingSubmissions; ++i)
    top.Submission("u", at, fmt::format("Q{}", i));
  top.Activation("Q0", 5, at);  // forgotten
  top.Activation("Q1", 2, at);
  top.Activation(fmt::format("Q{}", kPendingSubmissions), 1, at);
  // One past the limit is dropped whole. Were it cut down to the limit, the sum below would hold
  // kMaxRecipients twice.
  top.Activation("Q2", kMaxRecipients + 1, at);
  top.Activation("Q3", kMaxRecipients, at);
  Samples s;
  top.Collect(s, at);
  // 2 from Q1, 1 from the last ID and kMaxRecipients from Q3.
  EXPECT_EQ(s.values.at("postfix_top_sasl_user_recipients{u}"),
            static_cast<double>(3 + kMaxRecipients));
}

TEST(PendingIdsTest, TakesOnceAndForgetsTheOldest) {
  PendingIds p(3);
  p.Put("A", "a");
  p.Put("B", "b");
  // Moves A behind B in age as well as replacing its value, so the order is now B, A.
  p.Put("A", "a2");  // waits again, with its new value
  p.Put("C", "c");
  p.Put("D", "d");  // full: B, the oldest still waiting, goes
  EXPECT_EQ(p.size(), 3u);
  EXPECT_EQ(p.Take("B"), std::nullopt);
  EXPECT_EQ(p.Take("A"), "a2");
  EXPECT_EQ(p.Take("A"), std::nullopt);
  // Taking A freed a place, so nothing is pushed out here; C, D and E now wait.
  p.Put("E", "e");
  p.Put("F", "f");  // C goes
  EXPECT_EQ(p.Take("C"), std::nullopt);
  EXPECT_EQ(p.Take("D"), "d");
  EXPECT_EQ(p.Take("E"), "e");
  EXPECT_EQ(p.Take("F"), "f");
  EXPECT_EQ(p.size(), 0u);
  p.Put("", "x");                    // no ID: nothing waits
  p.Put(std::string(24, 'Q'), "x");  // longer than Postfix's IDs: none
  EXPECT_EQ(p.size(), 0u);
  // 23 characters is the longest ID accepted, one less than the refused one above.
  p.Put(std::string(23, 'Q'), "x");
  EXPECT_EQ(p.Take(std::string(23, 'Q')), "x");
}

// Attempts by domain and status: the domain as the queue families show it,
// the most attempted named, and per status an "other" with the rest.
TEST(TopTalkersTest, DestinationsByDomainAndStatus) {
  // Size counts pairs of domain and status, not domains: big.example takes two of the three places
  // and small.example the last, so tiny.example falls to "other".
  TopTalkers top(Config(3, false, false, true));
  auto at = minutes(1);
  struct {
    std::string_view to, status;
    int times;
  } attempts[] = {
      {"a@Big.Example", "deferred", 6},
      {"b@big.example.", "deferred", 4},  // the same domain
      {"c@big.example", "sent", 3},
      {"d@small.example", "bounced", 2},
      {"e@other", "deferred", 1},  // a domain named "other": not the bucket
      {"root", "sent", 1},
      {"f@bad domain", "sent", 1},
      {"g@tiny.example", "bounced", 1},
  };
  for (const auto& a : attempts)
    for (int i = 0; i < a.times; ++i) top.Delivery(a.to, a.status, at);
  Samples s;
  top.Collect(s, at);
  // Case and a trailing dot are dropped, so 6 + 4 make the 10 deferred for big.example. The 2 in
  // "other" for sent are the address without a domain and the one with a space in it.
  EXPECT_EQ(s.values, (std::map<std::string, double>{
                          {"postfix_top_destination_attempts{big.example,deferred}", 10},
                          {"postfix_top_destination_attempts{big.example,sent}", 3},
                          {"postfix_top_destination_attempts{small.example,bounced}", 2},
                          {"postfix_top_destination_attempts{other,bounced}", 1},
                          {"postfix_top_destination_attempts{other,deferred}", 1},
                          {"postfix_top_destination_attempts{other,sent}", 2},
                      }));
  Samples later;
  top.Collect(later, minutes(65));
  // Unlike the user and client families, this one sends no "other" at 0.
  EXPECT_TRUE(later.values.empty()) << "no attempt in the window, no status";
}

// RFC 4231's second HMAC-SHA-256 case, and the labels a key file gives (its
// length is the configuration's to check).
TEST(TopTalkersTest, PseudonymsUnderTheKeyFile) {
  // The label is the first 12 hex digits of the HMAC, 6 of its 32 bytes.
  EXPECT_EQ(Pseudonym("Jefe", "what do ya want for nothing?"), "5bdcc146bf60");
  testsupport::TempDir dir;
  std::string key = (dir.path() / "key").string();
  std::ofstream(key, std::ios::binary) << "Jefe\n";  // one trailing newline is not the key's
  exporter::MailLogTopConfig config = Config(5, true, true);
  // Holds the path of the key file, not the key.
  config.Pseudonymise = key;
  TopTalkers top(config);
  top.Submission("what do ya want for nothing?", minutes(1));
  // A refused name gets no pseudonym either; it is counted in "other".
  top.Submission("ad\xe2\x80\x8bmin", minutes(1));
  top.AuthFailure("192.0.2.1", minutes(1));
  Samples s;
  top.Collect(s, minutes(1));
  EXPECT_EQ(s.values,
            (std::map<std::string, double>{
                {"postfix_top_sasl_user_messages{5bdcc146bf60}", 1},
                {"postfix_top_sasl_user_messages{other}", 1},
                {"postfix_top_sasl_user_recipients{other}", 0},
                {"postfix_top_client_auth_failures{" + Pseudonym("Jefe", "192.0.2.1") + "}", 1},
                {"postfix_top_client_auth_failures{other}", 0},
                {"postfix_top_client_rejects{other}", 0},
            }));
  // A key gone since the configuration was read: no family, never the names.
  std::filesystem::remove(key);
  // Built after the file is removed. Without a key even "other" is held back, so the result
  // differs from that of a quiet window, where "other" stands at 0.
  TopTalkers keyless(config);
  keyless.Submission("alice", minutes(1));
  Samples none;
  keyless.Collect(none, minutes(1));
  EXPECT_TRUE(none.values.empty());
}

}  // namespace
}  // namespace mailgauge::maillog
