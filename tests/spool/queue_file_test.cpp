/*
 * Tests how the head of a Postfix queue file is read and turned into an arrival time, a list of
 * recipient domains and a histogram of ages. ReadHead fills a buffer from a file in an open
 * directory, ParseArrivalTime and PendingDomains take those bytes, and MessageAges collects the
 * times. The parsers are first run on heads built record by record, among them cut and malformed
 * ones. Two unpacked spools then take real files along the whole path and compare the results with
 * what Postfix's own tools printed.
 */
#include "spool/queue_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/queue_record.h"
#include "../support/unix_socket.h"
#include "platform/text/text.h"

namespace mailgauge::spool {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;
using testsupport::QueueRecord;

// Fixed-width sizes record of a real queue file.
const std::string kSizes = QueueRecord(
    'C', "             655             225               1               0             655");
// Type byte, length byte and 17 bytes of text, 19 in all. The cases cut this record at fixed
// offsets, so a change to its text moves where they cut.
const std::string kTime = QueueRecord('T', "1734256789 123456");
// The same instant as kTime: the second number of the record counts microseconds.
const ArrivalTime kArrival{seconds(1734256789) + microseconds(123456)};

// One head with either the arrival time it must give or a piece of the error it must cause. The
// piece matters: it shows that the head failed for the intended reason and not at some earlier
// check.
struct HeadCase {
  const char* what;
  std::string head;
  std::optional<ArrivalTime> arrival;  // empty: must fail
  const char* error = "";              // part of the failure text
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name. Without it, a
// failure would show the raw bytes of the struct.
void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.what; }

class ArrivalTimeTest : public ::testing::TestWithParam<HeadCase> {};

TEST_P(ArrivalTimeTest, Head) {
  const HeadCase& c = GetParam();
  platform::Result<ArrivalTime> t = ParseArrivalTime(c.head);
  if (c.arrival) {
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(t.value(), *c.arrival);
  } else {
    ASSERT_FALSE(t.ok()) << "parsed as " << t.value().time_since_epoch().count();
    EXPECT_NE(t.error().message().find(c.error), std::string::npos) << t.error().message();
  }
}

// Records behind the time. Their presence must not change the result, since parsing is over once
// the time record is read.
const std::string kBody =
    QueueRecord('F', "") + QueueRecord('A', "rewrite_context=local") + QueueRecord('N', "Hi");

// Lengths are stored seven bits to a byte, lowest first, with the high bit set while more follow:
// 200 is C8 01. The five bytes FF FF FF FF 0F therefore give 4,294,967,295, a well-formed length
// that no head can hold, while ten bytes are refused for the field's own size. In the truncated
// time, the length says 17 but only 6 bytes follow. Strings with a NUL inside pass their size
// explicitly, because the constructor would otherwise stop at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Heads, ArrivalTimeTest,
    ::testing::Values(
        HeadCase{"maildrop: time first", kTime + kBody, kArrival},
        HeadCase{"queue: sizes then time", kSizes + kTime + kBody, kArrival},
        HeadCase{"seconds only", QueueRecord('T', "1734256789"), ArrivalTime(seconds(1734256789))},
        HeadCase{"head ends right after the time", kSizes + kTime, kArrival},
        HeadCase{"two-byte length", QueueRecord('C', std::string(200, ' ')) + kTime, kArrival},
        HeadCase{"empty", "", std::nullopt, "ends before a record"},
        HeadCase{"only the sizes", kSizes, std::nullopt, "ends before a record"},
        HeadCase{"type byte only", "C", std::nullopt, "inside a length field"},
        HeadCase{"inside a length field", "C\x81", std::nullopt, "inside a length field"},
        HeadCase{"truncated inside the sizes", kSizes.substr(0, 30), std::nullopt, "does not fit"},
        HeadCase{"truncated inside the time", kSizes + kTime.substr(0, 8), std::nullopt,
                 "does not fit"},
        HeadCase{"length field of 10 bytes", "C" + std::string(9, '\x80') + "\x01" + kTime,
                 std::nullopt, "longer than 5 bytes"},
        HeadCase{"huge length", "C\xff\xff\xff\xff\x0f" + kTime, std::nullopt, "does not fit"},
        HeadCase{"time not a number", QueueRecord('T', "yesterday"), std::nullopt, "not \"seconds"},
        HeadCase{"time negative", QueueRecord('T', "-5 0"), std::nullopt, "not \"seconds"},
        HeadCase{"time empty", QueueRecord('T', ""), std::nullopt, "not \"seconds"},
        HeadCase{"time with trailing blank", QueueRecord('T', "1734256789 "), std::nullopt,
                 "not \"seconds"},
        HeadCase{"time with three numbers", QueueRecord('T', "1 2 3"), std::nullopt,
                 "not \"seconds"},
        HeadCase{"microseconds of 7 digits", QueueRecord('T', "1734256789 1234567"), std::nullopt,
                 "not \"seconds"},
        HeadCase{"seconds of 13 digits", QueueRecord('T', "9999999999999 0"), std::nullopt,
                 "not \"seconds"},
        HeadCase{"time with a NUL", QueueRecord('T', std::string("17\0 1", 5)), std::nullopt,
                 "not \"seconds"},
        HeadCase{"time neither first nor after the sizes", kSizes + QueueRecord('A', "x=y") + kTime,
                 std::nullopt, "follows the sizes record"},
        HeadCase{"other record first", QueueRecord('N', "text") + kTime, std::nullopt,
                 "starts with record"},
        HeadCase{"garbage", std::string("\xff\xfe\x00garbage\x80\x80", 12), std::nullopt,
                 "does not fit"}));

// The envelope a queue file of Postfix starts with, as in the fixture: each
// recipient with its original address and DSN attribute before it.
std::string Envelope(const std::vector<std::pair<char, std::string>>& recipients) {
  // The order follows the file format: sizes, time, attributes and sender come before the first
  // recipient.
  std::string head = kSizes + kTime + QueueRecord('A', "create_time=1734256789") +
                     QueueRecord('A', "rewrite_context=local") + QueueRecord('F', "root") +
                     QueueRecord('S', "sender@example.org");
  for (const auto& [type, address] : recipients) {
    // The address is written three times, but only the last record, of the given type, says
    // whether delivery is pending (R) or done (D). A done recipient still has its O record, so a
    // parser that counted O would wrongly report done.example.
    head += QueueRecord('A', "dsn_orig_rcpt=rfc822;" + address) + QueueRecord('O', address) +
            QueueRecord(type, address);
  }
  // The M record starts the message content and so ends the envelope. PendingDomains has to reach
  // it to know that it has seen all the recipients listed before the content.
  return head + QueueRecord('M', "");
}

// An empty optional and an empty list differ here: the first means the head must be refused, the
// second that it is valid but nobody is pending. The lists are compared element by element, so
// they must be written in byte order and without repeats.
struct DomainsCase {
  const char* what;
  std::string head;
  std::optional<std::vector<std::string>> domains;  // empty: must fail
};

void PrintTo(const DomainsCase& c, std::ostream* os) { *os << c.what; }

class PendingDomainsTest : public ::testing::TestWithParam<DomainsCase> {};

TEST_P(PendingDomainsTest, Head) {
  const DomainsCase& c = GetParam();
  // Filled beforehand to show that old content is dropped, on success as well as on failure.
  std::vector<std::string> domains{"left over"};
  platform::Error err = PendingDomains(c.head, domains);
  if (c.domains) {
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(domains, *c.domains);
  } else {
    EXPECT_TRUE(err);
    EXPECT_TRUE(domains.empty());
  }
  // Whatever the head, a label never shows more than the domain part.
  for (const std::string& d : domains) {
    EXPECT_LE(d.size(), kMaxDomainBytes);
    EXPECT_TRUE(platform::text::IsValidUtf8(d)) << d;
    // An @ would mean that part of the local part got through. Quotes, backslashes and newlines
    // have a meaning of their own in the label syntax of the metrics text.
    EXPECT_EQ(d.find_first_of("@\"\\ \n"), std::string::npos) << d;
  }
}

using Domains = std::vector<std::string>;
// The domain is 10,008 bytes long, far over the limit of 255, and must be reported as invalid, not
// shortened.
const std::string kLongDomain = "a@" + std::string(10'000, 'x') + ".example";
// Built from kSizes and kTime at program start. Constants of one source file are initialised from
// top to bottom, so this one has to stay below them. Its last two bytes are the empty M record,
// which one case cuts off to get an envelope without an end.
const std::string kTwoRecipients = Envelope({{'R', "a@one.example"}, {'R', "b@two.example"}});

INSTANTIATE_TEST_SUITE_P(
    Heads, PendingDomainsTest,
    ::testing::Values(
        DomainsCase{"pending, done and repeated recipients",
                    Envelope({{'R', "a@Example.COM"},
                              {'D', "done@done.example"},
                              {'R', "b@example.com"},
                              {'R', "c@other.org"}}),
                    Domains{"example.com", "other.org"}},
        DomainsCase{"every recipient done", Envelope({{'D', "a@x.example"}}), Domains{}},
        DomainsCase{"maildrop: time first",
                    kTime + QueueRecord('R', "a@x.example") + QueueRecord('M', ""),
                    Domains{"x.example"}},
        DomainsCase{"recipients only after the content (sendmail -t) are not known",
                    Envelope({}) + QueueRecord('R', "a@late.example"), std::nullopt},
        DomainsCase{"no @ is local, an @ alone invalid, an empty address invalid",
                    Envelope({{'R', "postmaster"}, {'R', "@"}, {'R', ""}}),
                    Domains{"invalid", "local"}},
        DomainsCase{"the last @ starts the domain", Envelope({{'R', "\"a@b\"@Quoted.Example"}}),
                    Domains{"quoted.example"}},
        DomainsCase{
            "255 bytes are a domain, 256 are not",
            Envelope({{'R', "a@" + std::string(255, 'd')}, {'R', "b@" + std::string(256, 'e')}}),
            Domains{std::string(255, 'd'), "invalid"}},
        DomainsCase{"a domain of 10,000 bytes", Envelope({{'R', kLongDomain}}), Domains{"invalid"}},
        DomainsCase{"IDN in UTF-8 kept, address literal kept",
                    Envelope({{'R',
                               "a@B\xc3\xbc"
                               "cher.example"},
                              {'R', "b@[IPv6:2001:DB8::1]"}}),
                    Domains{"[ipv6:2001:db8::1]",
                            "b\xc3\xbc"
                            "cher.example"}},
        DomainsCase{"invalid UTF-8, control bytes, quotes, blanks, label syntax",
                    Envelope({{'R', "a@b\xc3("},
                              {'R', "a@\xc0\xafx"},
                              {'R', std::string("a@x\0y", 5)},
                              {'R', "a@x\ny"},
                              {'R', "a@x\"} y=\"z"},
                              {'R', "a@x y"},
                              {'R', "a@x\\y"}}),
                    Domains{"invalid"}},
        DomainsCase{
            "a domain that reads as a bucket is shown absolute; no trailing dot else",
            Envelope({{'R', "a@Other"},
                      {'R', "b@unknown."},
                      {'R', "c@LOCAL"},
                      {'R', "d@invalid"},
                      {'R', "e@example.com."},
                      {'R', "f@example.com"},
                      {'R', "g@other.example"}}),
            Domains{"example.com", "invalid.", "local.", "other.", "other.example", "unknown."}},
        DomainsCase{"the root alone, two trailing dots",
                    Envelope({{'R', "a@."}, {'R', "b@x.example.."}}), Domains{"invalid"}},
        DomainsCase{"hidden format characters and separators",
                    Envelope({{'R',
                               "a@ex\xe2\x80\x8b"
                               "ample.com"},  // zero-width space
                              {'R',
                               "b@\xef\xbb\xbf"
                               "example.com"},            // byte-order mark
                              {'R', "c@x\xe2\x80\xa8y"},  // line separator
                              {'R', "d@x\xe2\x80\xaey"},  // right-to-left override
                              {'R', "e@soft\xc2\xadhyphen"}}),
                    Domains{"invalid"}},
        DomainsCase{"head ends before the content",
                    kTwoRecipients.substr(0, kTwoRecipients.size() - 2), std::nullopt},
        DomainsCase{"head ends inside a recipient", kTwoRecipients.substr(0, 200), std::nullopt},
        DomainsCase{"recipient record longer than the head",
                    Envelope({}).substr(0, Envelope({}).size() - 2) + "R\x80\x80\x01" +
                        std::string(100, 'x'),
                    std::nullopt},
        DomainsCase{"length field that lies past the content",
                    kSizes + kTime + "R\x7f" + "a@x.example" + QueueRecord('M', ""), std::nullopt},
        DomainsCase{"length field of 6 bytes", kSizes + kTime + "R\x80\x80\x80\x80\x80\x01a",
                    std::nullopt},
        DomainsCase{"empty", "", std::nullopt}));

// The ages are picked to lie exactly on a bound, just above it and beyond the last one, which is
// where a wrong comparison would show.
TEST(MessageAgesTest, BucketsAtTheBoundsAndOldest) {
  const ArrivalTime now(seconds(1'800'000'000));
  MessageAges ages(now);
  EXPECT_EQ(ages.OldestAgeSeconds(), 0);
  for (double age : {0.0, 300.0, 300.5, 76800.0, 76800.5, 90000.0}) {
    // Halves of a second are whole numbers of microseconds (300.5 s is 300,500,000), so the
    // conversion loses nothing and the sums below can be exact.
    auto us = microseconds(static_cast<std::int64_t>(age * 1e6));
    EXPECT_TRUE(ages.Add(now - us)) << age;
  }
  // In the future: its time record cannot be right, so it is left out.
  EXPECT_FALSE(ages.Add(now + microseconds(1)));

  // Six of the seven calls count; the refused future time leaves neither a count nor an age
  // behind.
  EXPECT_EQ(ages.count(), 6u);
  EXPECT_EQ(ages.OldestAgeSeconds(), 90000.0);
  platform::prom::Histogram h = ages.AsHistogram();
  EXPECT_EQ(h.count, 6u);
  EXPECT_DOUBLE_EQ(h.sum, 0 + 300 + 300.5 + 76800 + 76800.5 + 90000);
  // Buckets are cumulative and include their bound: 0 and 300 fall under 300, 300.5 first appears
  // under 600, and 76800 under the last bound. The ages 76800.5 and 90000 are above every bound,
  // so the last bucket holds 4 while the count is 6.
  std::map<double, std::uint64_t> expected{{300, 2},  {600, 3},   {1200, 3},  {2400, 3}, {4800, 3},
                                           {9600, 3}, {19200, 3}, {38400, 3}, {76800, 4}};
  EXPECT_EQ(h.buckets, expected);
}

TEST(MessageAgesTest, EmptyQueueIsAValidHistogram) {
  platform::prom::Histogram h = MessageAges(ArrivalTime(seconds(1))).AsHistogram();
  EXPECT_EQ(h.count, 0u);
  EXPECT_EQ(h.sum, 0);
  // Without this check, a histogram with no buckets at all would pass the loop below.
  ASSERT_EQ(h.buckets.size(), MessageAges::kBounds.size());
  for (const auto& [bound, n] : h.buckets) EXPECT_EQ(n, 0u) << bound;
}

// Gives each test a fresh directory and an open descriptor for it, because ReadHead takes a
// directory descriptor and a name in it rather than a path.
class ReadHeadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so it needs a writable string of its own.
    std::string tmpl = (std::filesystem::temp_directory_path() / "head-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    ::close(fd_);
    std::filesystem::remove_all(dir_);
  }
  void Write(const std::string& name, const std::string& content) {
    // The stream is a temporary, closed at the end of the statement, so the content is in the file
    // before a test reads it.
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }

  std::filesystem::path dir_;
  int fd_ = -1;
  // Kept small so that a file of 100 bytes is already longer than the buffer.
  char buf_[16];
};

TEST_F(ReadHeadTest, ReadsAtMostTheBuffer) {
  Write("long", std::string(100, 'x'));
  Write("short", "abc");
  Write("empty", "");
  struct {
    const char* name;
    std::size_t want;
  } cases[] = {{"long", sizeof buf_}, {"short", 3}, {"empty", 0}};
  // The buffer is shared by all the cases, and their order matters for the check after the loop.
  for (const auto& c : cases) {
    platform::Result<std::size_t> n = ReadHead(fd_, c.name, buf_);
    ASSERT_TRUE(n.ok()) << c.name << ": " << n.error().message();
    EXPECT_EQ(n.value(), c.want) << c.name;
  }
  // The bytes come from "short", which overwrote the first three x of "long". Reading "empty"
  // afterwards must have left them alone.
  EXPECT_EQ(std::string(buf_, 3), "abc");
}

TEST_F(ReadHeadTest, RefusesWhatIsNotARegularFile) {
  Write("target", "queue file");
  // The target is a regular file that could be read by its own name, so only the link itself can
  // be the reason for the refusal.
  std::filesystem::create_symlink("target", dir_ / "link");
  std::filesystem::create_directory(dir_ / "sub");
  // Nobody writes to the FIFO: an open or read that waits would hang here.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // The descriptor stays open until all the cases have run, so the socket is a live one during the
  // test.
  int sock = testsupport::MakeSocketFile((dir_ / "sock").string());
  ASSERT_GE(sock, 0);

  // The texts tell two ways of refusal apart: a link, a socket and a missing name fail at the open
  // itself, while a directory and a FIFO can be opened and are turned away for their type.
  struct {
    const char* name;
    const char* error;
  } cases[] = {{"link", "open link: "},
               {"sub", "sub is not a regular file"},
               {"fifo", "fifo is not a regular file"},
               {"sock", "open sock: "},
               {"missing", "open missing: no such file or directory"}};
  for (const auto& c : cases) {
    platform::Result<std::size_t> n = ReadHead(fd_, c.name, buf_);
    ASSERT_FALSE(n.ok()) << c.name << " read " << n.value() << " bytes";
    EXPECT_NE(n.error().message().find(c.error), std::string::npos) << n.error().message();
  }
  ::close(sock);
}

// A spool made by a real Postfix (tests/fixtures/make_postfix_spool.sh): 28
// deferred and 12 held messages, their arrival times as postqueue -j gave them.
TEST(QueueFileFixtureTest, ArrivalTimesMatchPostfix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "spool-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  std::filesystem::path spool = tmpl;
  std::string untar =
      "tar --warning=no-timestamp -xzf " FIXTURE_DIR "/postfix_spool.tar.gz -C " + spool.string();
  // The status is 0 only if the shell ran and tar succeeded, so a broken or missing archive stops
  // the test here.
  ASSERT_EQ(std::system(untar.c_str()), 0);

  std::map<std::string, std::int64_t> postqueue;  // queue id -> arrival, whole seconds
  std::map<std::string, ArrivalTime> oldest;      // queue -> oldest arrival
  std::ifstream jsonl(FIXTURE_DIR "/postfix_spool.jsonl");
  for (std::string line; std::getline(jsonl, line);) {
    auto j = nlohmann::json::parse(line);
    auto t = j.at("arrival_time").get<std::int64_t>();
    postqueue[j.at("queue_id").get<std::string>()] = t;
    // The first message of a queue sets its oldest arrival; each later one can only move it back
    // in time.
    auto [it, fresh] = oldest.try_emplace(j.at("queue_name").get<std::string>(), seconds(t));
    if (!fresh) it->second = std::min(it->second, ArrivalTime(seconds(t)));
  }
  // 28 deferred and 12 held messages.
  ASSERT_EQ(postqueue.size(), 40u);

  // A fixed clock set from the fixture keeps the ages the same on every run. It must not lie
  // before any arrival in either queue, or Add would refuse that message.
  const ArrivalTime now = oldest.at("deferred") + seconds(1000);
  for (const auto& [queue, files] : {std::pair{"deferred", 28u}, {"hold", 12u}}) {
    MessageAges ages(now);
    std::size_t seen = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(spool / queue)) {
      if (!e.is_regular_file()) continue;
      ++seen;
      // ReadHead wants the directory the file lies in, which may be a hashed subdirectory of the
      // queue, so the parent is opened for each file.
      int dir = ::open(e.path().parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(dir, 0);
      char head[kQueueFileHeadBytes];
      platform::Result<std::size_t> n = ReadHead(dir, e.path().filename().c_str(), head);
      ::close(dir);
      ASSERT_TRUE(n.ok()) << n.error().message();
      // Only the bytes that were read are passed on; the rest of the array is uninitialised.
      platform::Result<ArrivalTime> t = ParseArrivalTime({head, n.value()});
      ASSERT_TRUE(t.ok()) << e.path() << ": " << t.error().message();
      std::string id = e.path().filename().string();
      ASSERT_TRUE(postqueue.contains(id)) << id;
      // The file has microseconds and the listing whole seconds, so the fraction is cut off before
      // comparing: 1734256789.123456 must match 1734256789.
      EXPECT_EQ(std::chrono::floor<seconds>(t.value()).time_since_epoch().count(), postqueue.at(id))
          << id;
      EXPECT_TRUE(ages.Add(t.value()));
    }
    // Guards against a walk that finds too few files, for which the checks inside the loop would
    // pass without testing much.
    EXPECT_EQ(seen, files) << queue;
    EXPECT_EQ(ages.AsHistogram().count, files) << queue;
    // postqueue drops the microseconds of the oldest arrival, so it looks
    // up to a second older than it is.
    double expected = std::chrono::duration<double>(now - oldest.at(queue)).count();
    EXPECT_LE(ages.OldestAgeSeconds(), expected) << queue;
    // For deferred, expected is 1000, so the oldest age must be above 999 and at most 1000
    // seconds.
    EXPECT_GT(ages.OldestAgeSeconds(), expected - 1) << queue;
    EXPECT_EQ(ages.AsHistogram().buckets.at(1200), files) << queue << ": all about 1000 s old";
    // Together with the line above, this puts each age over 600 and up to 1200 seconds, since the
    // buckets are cumulative.
    EXPECT_EQ(ages.AsHistogram().buckets.at(600), 0u) << queue;
  }
  // The delay logs of defer/ are text, not queue files.
  for (const auto& e : std::filesystem::recursive_directory_iterator(spool / "defer")) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string head(kQueueFileHeadBytes, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // A log shorter than the buffer ends the read early. Cutting the string to the bytes received
    // keeps the NUL filling out of the parser's input.
    head.resize(static_cast<std::size_t>(in.gcount()));
    EXPECT_FALSE(ParseArrivalTime(head).ok()) << e.path();
  }
  std::filesystem::remove_all(spool);
}

// The second real-Postfix spool (tests/fixtures/make_postfix_domains.sh):
// messages with several recipients, some delivered and so marked done. The
// pending recipients of each, as postcat listed them.
TEST(QueueFileFixtureTest, PendingDomainsMatchPostcat) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "spool-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  std::filesystem::path spool = tmpl;
  std::string untar =
      "tar --warning=no-timestamp -xzf " FIXTURE_DIR "/postfix_domains.tar.gz -C " + spool.string();
  ASSERT_EQ(std::system(untar.c_str()), 0);

  std::map<std::string, std::set<std::string>> postcat;  // queue id -> lower-cased domains
  std::ifstream txt(FIXTURE_DIR "/postfix_domains.txt");
  // Reads up to the line that begins the part on statuses, which does not list recipients. Other
  // lines starting with # are skipped.
  for (std::string line; std::getline(txt, line) && !line.starts_with("# the status");) {
    if (line.starts_with("#")) continue;
    std::istringstream words(line);
    std::string id;
    words >> id;
    // Without the colon, the id equals the name of the queue file and can be looked up by it
    // below.
    id.pop_back();  // "ID:"
    // Looking the id up creates its entry, so a message with no pending recipient would still be
    // counted, with an empty set.
    auto& domains = postcat[id];
    for (std::string rcpt; words >> rcpt;) {
      std::string domain = rcpt.substr(rcpt.rfind('@') + 1);
      // tolower is undefined for negative values, which a plain char can have for bytes above 127;
      // hence the cast to unsigned char.
      for (char& c : domain) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      domains.insert(domain);
    }
  }
  ASSERT_EQ(postcat.size(), 8u);

  std::size_t seen = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(spool / "deferred")) {
    if (!e.is_regular_file()) continue;
    ++seen;
    int dir = ::open(e.path().parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    // On the heap, sized for a whole envelope, since PendingDomains fails if the head ends before
    // the content starts.
    std::vector<char> head(kEnvelopeHeadBytes);
    platform::Result<std::size_t> n = ReadHead(dir, e.path().filename().c_str(), head);
    ::close(dir);
    ASSERT_TRUE(n.ok()) << n.error().message();
    std::vector<std::string> domains;
    platform::Error err = PendingDomains({head.data(), n.value()}, domains);
    ASSERT_FALSE(err) << e.path() << ": " << err.message();
    std::string id = e.path().filename().string();
    ASSERT_TRUE(postcat.contains(id)) << id;
    EXPECT_EQ(std::set<std::string>(domains.begin(), domains.end()), postcat.at(id)) << id;
    // Turning the list into a set above would hide repeats, so the length is compared as well.
    EXPECT_EQ(domains.size(), postcat.at(id).size()) << id << ": each domain once";
  }
  // Each id was found in the listing, so equal numbers mean that no listed message is absent from
  // the spool.
  EXPECT_EQ(seen, postcat.size());
  std::filesystem::remove_all(spool);
}

}  // namespace
}  // namespace mailgauge::spool
