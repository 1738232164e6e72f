/*
 * Follows a scrape timeout from header text to the gather. ParseScrapeTimeout turns the text into
 * a duration or nothing, ScrapeDeadlineAfter turns a start and a duration into a point somewhat
 * before the timeout ends, and ServeHTTP makes that point visible to collectors through
 * CurrentScrapeDeadline. The two functions are checked alone on fixed values, the last step
 * through a server whose registry holds a collector that notes what it sees. The deadline must be
 * gone again once ServeHTTP returns.
 */
#include "server/scrape_deadline.h"

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "exporter/scrape_deadline.h"
#include "make_request.h"
#include "server/server.h"

namespace mailgauge::server {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

// No value in `want` means that the text is treated as if the header had not been sent.
struct TimeoutCase {
  const char* value;
  std::optional<microseconds> want;
};

class ScrapeTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(ScrapeTimeout, ParsesPlainDecimalSecondsOnly) {
  EXPECT_EQ(ParseScrapeTimeout(GetParam().value), GetParam().want)
      << '"' << GetParam().value << '"';
}

INSTANTIATE_TEST_SUITE_P(Table, ScrapeTimeout,
                         ::testing::Values(
                             // What Prometheus sends.
                             TimeoutCase{"10", seconds(10)}, TimeoutCase{"0.5", milliseconds(500)},
                             TimeoutCase{"9.75", milliseconds(9750)},
                             TimeoutCase{" 15 ", seconds(15)}, TimeoutCase{"\t2.\t", seconds(2)},
                             TimeoutCase{".25", milliseconds(250)}, TimeoutCase{"007", seconds(7)},
                             // Past the microsecond, digits are dropped.
                             TimeoutCase{"1.0000019", microseconds(1'000'001)},
                             // Longer than an hour: clamped.
                             TimeoutCase{"3600", kMaxScrapeTimeout},
                             TimeoutCase{"3600.5", kMaxScrapeTimeout},
                             TimeoutCase{"99999999999999999999999999", kMaxScrapeTimeout},
                             // No timeout at all: as if absent.
                             TimeoutCase{"0", std::nullopt}, TimeoutCase{"0.0000004", std::nullopt},
                             TimeoutCase{"", std::nullopt}, TimeoutCase{" ", std::nullopt},
                             TimeoutCase{".", std::nullopt},
                             // Garbage: as if absent.
                             TimeoutCase{"-1", std::nullopt}, TimeoutCase{"+5", std::nullopt},
                             TimeoutCase{"NaN", std::nullopt}, TimeoutCase{"inf", std::nullopt},
                             TimeoutCase{"1e3", std::nullopt}, TimeoutCase{"0x10", std::nullopt},
                             TimeoutCase{"1.2.3", std::nullopt}, TimeoutCase{"10s", std::nullopt},
                             TimeoutCase{"1 0", std::nullopt}, TimeoutCase{"1,5", std::nullopt},
                             TimeoutCase{"５", std::nullopt}));

// The time held back is the smaller of 500 ms and a quarter of the timeout; the two meet at 2 s.
// So 10 s loses 500 ms, 1 s loses 250 ms and 100 ms loses 25 ms.
TEST(ScrapeDeadlineAfter, TakesTheMarginOrAQuarterOfAShortTimeout) {
  const std::chrono::steady_clock::time_point t0{};
  EXPECT_EQ(ScrapeDeadlineAfter(t0, seconds(10)), t0 + milliseconds(9500));
  EXPECT_EQ(ScrapeDeadlineAfter(t0, seconds(2)), t0 + milliseconds(1500));
  EXPECT_EQ(ScrapeDeadlineAfter(t0, seconds(1)), t0 + milliseconds(750));
  EXPECT_EQ(ScrapeDeadlineAfter(t0, milliseconds(100)), t0 + milliseconds(75));
}

// What the gather of a scrape sees of its deadline.
class DeadlineProbe final : public platform::prom::Collector {
 public:
  void Describe(platform::prom::DescSink&) override {}
  void Collect(platform::prom::MetricSink& sink) override {
    // Noted here because the deadline is there to be seen while the gather runs; the test reads
    // the copy after ServeHTTP has returned.
    seen = exporter::CurrentScrapeDeadline();
    sink.Send(platform::prom::MustNewConstMetric(desc_, platform::prom::MetricType::kGauge, 1));
  }
  exporter::ScrapeDeadline seen;

 private:
  std::shared_ptr<const platform::prom::Desc> desc_ =
      platform::prom::NewDesc("probe", "Whether the exposition ran.", {}, {});
};

TEST(ServeHTTPDeadline, TheGatherSeesTheHeadersDeadlineAndOnlyIt) {
  auto s = Server::NewServer("mailgauge", "1.0.0");
  auto probe = std::make_shared<DeadlineProbe>();
  // Register returns an error that converts to true on failure, hence ASSERT_FALSE.
  ASSERT_FALSE(s->promReg->Register(probe));
  struct Case {
    const char* header;  // null: none sent
    std::optional<microseconds> timeout;
  };
  for (const Case& c :
       {Case{nullptr, std::nullopt}, Case{"garbage", std::nullopt}, Case{"-3", std::nullopt},
        Case{"10", seconds(10)}, Case{"0.4", milliseconds(400)}}) {
    SCOPED_TRACE(c.header ? c.header : "(none)");
    platform::http::Request r = testsupport::MakeRequest("GET", "/metrics");
    if (c.header) r.header.Add(std::string(kScrapeTimeoutHeader), c.header);
    // Clears what the previous round left, so that an old deadline cannot pass for one seen in
    // this round.
    probe->seen.reset();
    platform::http::ResponseRecorder w;
    // The arrival time that the server takes for itself is not visible here, so two clock readings
    // enclose it.
    const auto before = std::chrono::steady_clock::now();
    s->ServeHTTP(w, r);
    const auto after = std::chrono::steady_clock::now();
    EXPECT_EQ(w.status(), 200);
    // An assertion, not an expectation, because the checks below dereference the value.
    ASSERT_EQ(probe->seen.has_value(), c.timeout.has_value());
    if (c.timeout) {
      // Counted from the request's arrival, between the two readings.
      EXPECT_GE(*probe->seen, ScrapeDeadlineAfter(before, *c.timeout));
      // With "10" the deadline seen must lie between before + 9.5 s and after + 9.5 s.
      EXPECT_LE(*probe->seen, ScrapeDeadlineAfter(after, *c.timeout));
    }
    // A deadline left behind would also apply to whatever this thread does next, such as a request
    // without the header.
    EXPECT_FALSE(exporter::CurrentScrapeDeadline()) << "left set on the serving thread";
  }
}

}  // namespace
}  // namespace mailgauge::server
