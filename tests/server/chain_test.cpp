#include "server/request.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "make_request.h"
#include "probe.h"
#include "server/server.h"

namespace mailgauge::server {
namespace {

using platform::http::Request;
using platform::http::ResponseRecorder;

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
      request.ResponseWriter.Header().Set("X-Step", std::to_string(i));
      if (fail) {
        request.Error = platform::Error("step " + std::to_string(i) + " said no");
        request.Fail(503);
      }
    }});
  }
  ResponseRecorder w;
  s->ServeHTTP(w, testsupport::MakeRequest("GET", "/metrics"));
  EXPECT_EQ(ran, c.ran);
  EXPECT_EQ(probe->gathers.load(), c.exposition ? 1 : 0);
  if (c.exposition) {
    EXPECT_EQ(w.status(), 200);
    EXPECT_NE(w.body().find("probe 1"), std::string::npos) << w.body();
  } else {
    EXPECT_EQ(w.status(), 503);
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
  EXPECT_EQ(w.header().Values("Content-Type"), std::vector<std::string_view>{"text/html"});
  EXPECT_EQ(w.body(), "rate limited");
}

}  // namespace
}  // namespace mailgauge::server
