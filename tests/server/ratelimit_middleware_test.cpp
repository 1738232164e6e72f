/*
 * Puts the rate limiting step in front of a server's /metrics and counts, through a probe
 * collector in the server's registry, how many scrapes get as far as a gather. Scrape sends one
 * request through the server and returns the recorded answer, 200 or 429. Further cases compare
 * the log lines written when the step is created, run it without a limiter, and let several
 * threads compete for a fixed number of tokens.
 */
#include "server/ratelimit_middleware.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/log_capture.h"
#include "make_request.h"
#include "platform/flags/flags.h"
#include "probe.h"
#include "server/ratelimit_flags.h"
#include "server/server.h"

namespace mailgauge::server {
namespace {

using namespace std::chrono_literals;
using platform::http::Request;
using platform::http::ResponseRecorder;

// The interval of an hour is far longer than a test runs, so the number of scrapes served follows
// from `size` alone. If the limiter cannot be made the result is null, which Ratelimit treats as
// no limit, so the tests that expect refusals would fail.
std::shared_ptr<ratelimit::RateLimiter> Limiter(std::int64_t size) {
  auto limiter = ratelimit::RateLimiter::NewRateLimiter(1h, size);
  if (!limiter.ok()) return nullptr;
  return std::move(limiter).value();
}

// Each call has its own recorder, which lets the threads of the racing test scrape at the same
// time without sharing a response.
ResponseRecorder Scrape(Server& s) {
  ResponseRecorder w;
  s.ServeHTTP(w, testsupport::MakeRequest("GET", "/metrics"));
  return w;
}

TEST(Ratelimit, BurstOfSizeThen429WithoutGathering) {
  testsupport::LogCapture log;
  auto s = Server::NewServer("mailgauge", "1.0.0");
  auto probe = testsupport::Probe::Into(*s->promReg);
  s->Use({Ratelimit(Limiter(3))});
  for (int i = 0; i < 3; ++i) {
    ResponseRecorder w = Scrape(*s);
    EXPECT_EQ(w.status(), 200) << "scrape " << i;
    EXPECT_NE(w.body().find("probe 1"), std::string::npos);
  }
  ResponseRecorder w = Scrape(*s);
  EXPECT_EQ(w.status(), 429);
  EXPECT_EQ(w.header().Get("Content-Type"), "text/html");
  EXPECT_EQ(w.body(), "rate limited");
  // The three served scrapes gathered once each; a fourth gather would mean that the refusal came
  // after the metrics had been read.
  EXPECT_EQ(probe->gathers.load(), 3) << "a refused scrape reads nothing";
  EXPECT_EQ(log.Text().find("rate limited"), std::string::npos) << "refusals are not logged";
}

struct FlagCase {
  std::vector<std::string> args;
  const char* debug_line;
};

class RatelimitStartUpLines : public ::testing::TestWithParam<FlagCase> {};

// The debug line shows the flags, not the limiter it was given (1h, 7).
TEST_P(RatelimitStartUpLines, ShowTheFlagValues) {
  platform::flags::Parser parser;
  // The flags must be declared before parsing. Ratelimit is not given the parser, so the values
  // reach it through state that the declaration ties to the flags.
  DeclareRateLimitFlags(parser);
  auto action = parser.Parse(GetParam().args);
  ASSERT_TRUE(action.ok()) << action.error().message();
  // Capturing starts after the parse, which keeps its output out of a comparison that covers the
  // whole text.
  testsupport::LogCapture log;
  (void)Ratelimit(Limiter(7));
  EXPECT_EQ(log.Text(), std::string("level=info msg=\"ratelimit middleware init\"\n") +
                            GetParam().debug_line + "\n");
}

// The first row shows the defaults. In the second, 90s is printed as 1m30s and 2.9 is cut to 2,
// not rounded to 3. The message's own line end appears as an escaped \n inside the quotes.
INSTANTIATE_TEST_SUITE_P(
    Table, RatelimitStartUpLines,
    ::testing::Values(FlagCase{{},
                               "level=debug msg=\"ratelimit middleware init rateLimitInterval: 1s, "
                               "rateLimitSize: 100\\n\""},
                      FlagCase{
                          {"--rate_limit_interval=90s", "--rate_limit_size=2.9"},
                          "level=debug msg=\"ratelimit middleware init rateLimitInterval: 1m30s, "
                          "rateLimitSize: 2\\n\""}));

// Without a limiter the step lets everything through, and says so once.
TEST(Ratelimit, NoLimiterServesUnlimitedAndWarns) {
  testsupport::LogCapture log;
  auto s = Server::NewServer("mailgauge", "1.0.0");
  auto probe = testsupport::Probe::Into(*s->promReg);
  s->Use({Ratelimit(nullptr)});
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Scrape(*s).status(), 200);
  // These scrapes run one after another, so none can share a render and each one gathers.
  EXPECT_EQ(probe->gathers.load(), 5);
  EXPECT_NE(log.Text().find("level=warning msg=\"ratelimit middleware has no limiter"),
            std::string::npos)
      << log.Text();
}

// Concurrent scrapes racing for the last tokens: each token serves exactly
// one scrape, and nobody waits for one.
TEST(Ratelimit, RacingScrapesGetExactlyTheTokens) {
  testsupport::LogCapture log;
  // 8 threads with 10 scrapes each make 80 attempts for 20 tokens, so 60 must be refused.
  constexpr int kTokens = 20, kThreads = 8, kScrapesEach = 10;
  auto s = Server::NewServer("mailgauge", "1.0.0");
  auto probe = testsupport::Probe::Into(*s->promReg);
  s->Use({Ratelimit(Limiter(kTokens))});
  std::atomic<int> served{0}, refused{0};
  {
    // The inner block ends by destroying the jthreads, which joins them. The counters are
    // therefore final when they are compared, and the references captured by the lambdas stay
    // valid while the threads run.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kScrapesEach; ++i) {
          int status = Scrape(*s).status();
          if (status == 200) {
            ++served;
          } else if (status == 429) {
            ++refused;
          } else {
            ADD_FAILURE() << "status " << status;
          }
        }
      });
    }
  }
  EXPECT_EQ(served.load(), kTokens);
  EXPECT_EQ(refused.load(), kThreads * kScrapesEach - kTokens);
  // Served scrapes that overlap share a render; refused ones never gather.
  EXPECT_GE(probe->gathers.load(), 1);
  // The upper bound is reached when no two of the 20 served scrapes overlap.
  EXPECT_LE(probe->gathers.load(), kTokens);
}

}  // namespace
}  // namespace mailgauge::server
