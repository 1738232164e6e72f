/*
 * Builds a real Server for each test and calls ServeHTTP directly with response recorders, so no
 * socket is involved. The chain tests register steps with Use, let each step note its index in a
 * shared vector, and then compare that vector, the reply and the probe's gather count with the
 * table. The last test fills the render limit instead: its collector blocks inside Collect until a
 * promise is set, which keeps renders open long enough to count them. That promise must be set
 * before the scrape threads are joined.
 */
#include "server/request.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "make_request.h"
#include "probe.h"
#include "server/scrape_deadline.h"
#include "server/server.h"

namespace mailgauge::server {
namespace {

using platform::http::Request;
using platform::http::ResponseRecorder;

// ran lists indexes into sets_error, so {0, 1} for SecondStops means the third step, index 2, must
// not run.
struct ChainCase {
  const char* name;
  std::vector<bool> sets_error;  // per step, in order
  std::vector<int> ran;          // steps expected to run
  bool exposition;               // whether metrics are written
};

class Chain : public ::testing::TestWithParam<ChainCase> {};

// Only Error stops the chain; a step that writes without it does not.
TEST_P(Chain, RunsStepsUntilOneSetsError) {
  const ChainCase& c = GetParam();
  auto s = Server::NewServer("mailgauge", "1.0.0");
  auto probe = testsupport::Probe::Into(*s->promReg);
  std::vector<int> ran;
  for (std::size_t i = 0; i < c.sets_error.size(); ++i) {
    s->Use({[&ran, i, fail = c.sets_error[i]](server::Request& request) {
      ran.push_back(static_cast<int>(i));
      // Passing steps write a header too, which shows that touching the response alone does not
      // end the chain.
      request.ResponseWriter.Header().Set("X-Step", std::to_string(i));
      if (fail) {
        // Error is set before Fail because Fail takes its body from the error text.
        request.Error = platform::Error("step " + std::to_string(i) + " said no");
        request.Fail(503);
      }
    }});
  }
  ResponseRecorder w;
  s->ServeHTTP(w, testsupport::MakeRequest("GET", "/metrics"));
  EXPECT_EQ(ran, c.ran);
  // A stopped chain must not gather at all, rather than gather and throw the result away.
  EXPECT_EQ(probe->gathers.load(), c.exposition ? 1 : 0);
  if (c.exposition) {
    EXPECT_EQ(w.status(), 200);
    EXPECT_NE(w.body().find("probe 1"), std::string::npos) << w.body();
  } else {
    EXPECT_EQ(w.status(), 503);
    // ran is never empty here, since the case without steps expects the exposition. SecondStops
    // ends with index 1, so the body is "step 1 said no".
    EXPECT_EQ(w.body(), "step " + std::to_string(c.ran.back()) + " said no");
    EXPECT_EQ(w.header().Get("Content-Type"), "text/html");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Chain,
                         ::testing::Values(ChainCase{"Empty", {}, {}, true},
                                           ChainCase{"TwoPassing", {false, false}, {0, 1}, true},
                                           ChainCase{"FirstStops", {true, false}, {0}, false},
                                           ChainCase{
                                               "SecondStops", {false, true, false}, {0, 1}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Fail replaces any Content-Type and writes the error text alone.
TEST(RequestFail, WritesTheErrorTextAsHtml) {
  ResponseRecorder w;
  w.Header().Set("Content-Type", "application/json");
  const Request http_request;
  const std::vector<HandlerFunc> none;
  server::Request request{http_request, w, platform::Error("rate limited"), none};
  request.Fail(429);
  EXPECT_EQ(w.status(), 429);
  // Comparing the full list of values proves that text/html took the place of application/json and
  // was not added beside it.
  EXPECT_EQ(w.header().Values("Content-Type"), std::vector<std::string_view>{"text/html"});
  EXPECT_EQ(w.body(), "rate limited");
}

// Counts the gathers running at once; each waits until let go.
class HeldProbe final : public platform::prom::Collector {
 public:
  void Describe(platform::prom::DescSink&) override {}
  void Collect(platform::prom::MetricSink& sink) override {
    const int now = ++running;
    int seen = most.load();
    // Raises most to the highest count seen. A failed exchange reloads seen, so the loop also ends
    // when another thread has stored more: with now 3 and seen 2, a stored 4 makes seen 4 and
    // nothing is written.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Raised after most, so a test that sees begun reach a number knows those renders have already
    // recorded their peak.
    ++begun;
    let_go.wait();
    // Lowered before Collect returns, so a render admitted when this one ends is not counted
    // together with it.
    --running;
    sink.Send(platform::prom::MustNewConstMetric(desc_, platform::prom::MetricType::kGauge, 1));
  }
  std::atomic<int> begun{0};
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  // One set_value frees every waiter through the shared future, and renders that begin later pass
  // straight through.
  std::promise<void> go;
  std::shared_future<void> let_go = go.get_future().share();

 private:
  std::shared_ptr<const platform::prom::Desc> desc_ =
      platform::prom::NewDesc("probe", "Whether the exposition ran.", {}, {});
};

// Scrapes that name timeouts far apart share no render, yet together they
// render no more than the one limit at once.
TEST(ChainRenders, EveryTimeoutWaitsForTheSameRenderLimit) {
  auto s = Server::NewServer("mailgauge", "1.0.0");
  auto probe = std::make_shared<HeldProbe>();
  ASSERT_FALSE(s->promReg->Register(probe));
  // None, and one in each band of timeouts.
  const std::vector<const char*> timeouts = {nullptr, "0.5", "1",  "3",   "7",
                                             "10",    "20",  "60", "3600"};
  // Sized before the threads start, so each one writes its own element and no lock is needed.
  std::vector<int> statuses(timeouts.size());
  {
    // Must be declared before let_go: locals are destroyed in reverse order, so the promise is set
    // first and the joins can finish. The other way round, the joins would wait for ever on held
    // renders.
    std::vector<std::jthread> scrapes;
    // Let go before the threads are joined, even when an assertion fails.
    struct LetGo {
      HeldProbe& probe;
      ~LetGo() { probe.go.set_value(); }
    } let_go{*probe};
    for (std::size_t i = 0; i < timeouts.size(); ++i) {
      scrapes.emplace_back([&, i] {
        platform::http::Request r = testsupport::MakeRequest("GET", "/metrics");
        if (timeouts[i]) r.header.Add(std::string(kScrapeTimeoutHeader), timeouts[i]);
        ResponseRecorder w;
        s->ServeHTTP(w, r);
        statuses[i] = w.status();
      });
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Waits only until the limit is reached, because the remaining scrapes cannot begin while the
    // first ones are held. There must be at least kMaxRenders timeouts in the list, or this runs
    // to the deadline.
    while (probe->begun < static_cast<int>(platform::http::limits::kMaxRenders) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(probe->begun, static_cast<int>(platform::http::limits::kMaxRenders));
  }
  // Read after the block has joined all threads, so the peak also covers the renders that started
  // after the release.
  EXPECT_EQ(probe->most, static_cast<int>(platform::http::limits::kMaxRenders));
  // One gather per scrape: had two scrapes shared a render, begun would stay below nine.
  EXPECT_EQ(probe->begun, static_cast<int>(timeouts.size()));
  EXPECT_EQ(statuses, std::vector<int>(timeouts.size(), 200));
}

}  // namespace
}  // namespace mailgauge::server
