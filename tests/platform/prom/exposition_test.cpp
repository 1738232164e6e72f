/*
 * Serves scrapes from a registry into a recording response writer and checks status, headers and
 * body. A request's Accept fields choose the format and its Accept-Encoding the compression; coded
 * bodies are decoded and compared with the uncompressed reply. Many cases run twice, once with a
 * render of their own and once through SharedRenders, and must give the same reply. Failures in
 * gathering, encoding and compressing are provoked to check the 500 reply, and concurrent scrapes
 * check what sharers receive and log.
 */
#include "platform/prom/exposition.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "../../support/capture_fd.h"
#include "../../support/log_capture.h"
#include "platform/log/line_logger.h"
#include "test_util.h"

namespace platform::prom {
namespace {

using testing::Gauge;
using testing::Static;

class FakeWriter : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers; }
  // The first status stays, as on a real connection, where it has already been sent.
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  platform::Error Write(std::string_view data) override {
    // A body written without a status implies 200. After an explicit status this call changes
    // nothing.
    WriteHeader(200);
    body.append(data);
    return {};
  }
  bool HeaderWritten() const override { return status != 0; }

  http::Headers headers;
  int status = 0;
  std::string body;
};

// The queue gauges of a mail host, registered in their table order.
const std::vector<std::pair<std::string, std::string>> kGauges = {
    {"postfix_maildrop_count", "Number of messages in maildrop queue"},
    {"postfix_maildrop_size_bytes", "Total size of messages in maildrop queue (bytes)"},
    {"postfix_hold_count", "Number of messages in hold queue"},
    {"postfix_hold_size_bytes", "Total size of messages in hold queue (bytes)"},
    {"postfix_incoming_count", "Number of messages in incoming queue"},
    {"postfix_incoming_size_bytes", "Total size of messages in incoming queue (bytes)"},
    {"postfix_active_count", "Number of messages in active queue"},
    {"postfix_active_size_bytes", "Total size of messages in active queue (bytes)"},
    {"postfix_defer_count", "Number of messages in defer queue"},
    {"postfix_defer_size_bytes", "Total size of messages in defer queue (bytes)"},
    {"postfix_collection_timestamp_seconds", "Timestamp of last collection"},
};

class PromExpositionTest : public ::testing::Test {
 protected:
  PromExpositionTest() {
    for (std::size_t i = 0; i < kGauges.size(); ++i) {
      // A gauge's value is its table position times 1000, so a value in a reply tells which gauge
      // it belongs to: postfix_hold_count, at position 2, has 2000. The last one gets a fixed
      // timestamp instead.
      double value = i + 1 == kGauges.size() ? 1734567890 : static_cast<double>(i * 1000);
      // EXPECT, because the ASSERT macros return from the function and cannot be used in a
      // constructor.
      EXPECT_FALSE(reg_.Register(Static({Gauge(kGauges[i].first, kGauges[i].second, value)})));
    }
  }

  // `shared`: through renders shared with other scrapes.
  FakeWriter Scrape(const std::vector<std::string>& accept, const std::string& accept_encoding,
                    const std::string& method = "GET", bool shared = false) {
    http::Request r;
    r.method = method;
    r.path = r.target = "/metrics";
    // Each string becomes a header field of its own, so a case can spread its list over several.
    for (const std::string& a : accept) r.header.Add("Accept", a);
    // An empty string sends no such header at all, rather than an empty one.
    if (!accept_encoding.empty()) r.header.Add("Accept-Encoding", accept_encoding);
    FakeWriter w;
    if (shared) {
      ServeMetrics(reg_, renders_, w, r);
    } else {
      ServeMetrics(reg_, w, r);
    }
    return w;
  }

  Registry reg_;
  SharedRenders renders_{2};
};

TEST_F(PromExpositionTest, PlainScrapeListsFamiliesInNameOrder) {
  FakeWriter w = Scrape({}, "");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_FALSE(w.headers.Has("Content-Encoding"));
  // The order is by name, not that of registration, where maildrop comes first. The timestamp
  // 1734567890 is written with an exponent, the smaller values in plain digits.
  EXPECT_EQ(w.body,
            "# HELP postfix_active_count Number of messages in active queue\n"
            "# TYPE postfix_active_count gauge\n"
            "postfix_active_count 6000\n"
            "# HELP postfix_active_size_bytes Total size of messages in active queue (bytes)\n"
            "# TYPE postfix_active_size_bytes gauge\n"
            "postfix_active_size_bytes 7000\n"
            "# HELP postfix_collection_timestamp_seconds Timestamp of last collection\n"
            "# TYPE postfix_collection_timestamp_seconds gauge\n"
            "postfix_collection_timestamp_seconds 1.73456789e+09\n"
            "# HELP postfix_defer_count Number of messages in defer queue\n"
            "# TYPE postfix_defer_count gauge\n"
            "postfix_defer_count 8000\n"
            "# HELP postfix_defer_size_bytes Total size of messages in defer queue (bytes)\n"
            "# TYPE postfix_defer_size_bytes gauge\n"
            "postfix_defer_size_bytes 9000\n"
            "# HELP postfix_hold_count Number of messages in hold queue\n"
            "# TYPE postfix_hold_count gauge\n"
            "postfix_hold_count 2000\n"
            "# HELP postfix_hold_size_bytes Total size of messages in hold queue (bytes)\n"
            "# TYPE postfix_hold_size_bytes gauge\n"
            "postfix_hold_size_bytes 3000\n"
            "# HELP postfix_incoming_count Number of messages in incoming queue\n"
            "# TYPE postfix_incoming_count gauge\n"
            "postfix_incoming_count 4000\n"
            "# HELP postfix_incoming_size_bytes Total size of messages in incoming queue (bytes)\n"
            "# TYPE postfix_incoming_size_bytes gauge\n"
            "postfix_incoming_size_bytes 5000\n"
            "# HELP postfix_maildrop_count Number of messages in maildrop queue\n"
            "# TYPE postfix_maildrop_count gauge\n"
            "postfix_maildrop_count 0\n"
            "# HELP postfix_maildrop_size_bytes Total size of messages in maildrop queue (bytes)\n"
            "# TYPE postfix_maildrop_size_bytes gauge\n"
            "postfix_maildrop_size_bytes 1000\n");
}

// Ends in a separator, so that a case only has to add the encoding and escaping parameters.
constexpr const char* kProto =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; ";
const std::string kText = "text/plain; version=0.0.4; charset=utf-8; escaping=";

struct NegotiationCase {
  std::vector<std::string> accept;  // one header field each
  std::string accept_encoding;
  std::string content_type;
  std::string content_encoding;  // empty: none
};

// Found by googletest through argument lookup, so that a failing case is shown by its headers and
// not as raw bytes.
void PrintTo(const NegotiationCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.accept) << " / \"" << c.accept_encoding << '"';
}

// Joins the filled registry and Scrape of the fixture with the table's parameter.
class PromNegotiationTest : public PromExpositionTest,
                            public ::testing::WithParamInterface<NegotiationCase> {};

// Headers follow the negotiation, and a coded body decodes to the plain one.
TEST_P(PromNegotiationTest, HeadersAndBody) {
  const NegotiationCase& c = GetParam();
  FakeWriter w = Scrape(c.accept, c.accept_encoding);
  // The same format without compression, used as the reference for the decoded body. Its content
  // type must match too, as the coding may not influence the choice of format.
  FakeWriter plain = Scrape(c.accept, "");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), c.content_type);
  EXPECT_EQ(w.headers.Get("Content-Encoding"), c.content_encoding);
  EXPECT_EQ(plain.headers.Get("Content-Type"), c.content_type);
  ASSERT_FALSE(plain.body.empty());
  // With no content coding the body is compared as it is.
  std::string decoded = w.body;
  if (c.content_encoding == "gzip") decoded = testing::Gunzip(w.body);
  if (c.content_encoding == "zstd") decoded = testing::Unzstd(w.body);
  EXPECT_EQ(decoded, plain.body);
  // A shared render gives the same bytes.
  FakeWriter shared = Scrape(c.accept, c.accept_encoding, "GET", true);
  EXPECT_EQ(shared.status, w.status);
  // Compares all headers, including those that are not checked by name above.
  EXPECT_EQ(shared.headers.All(), w.headers.All());
  EXPECT_EQ(shared.body, w.body);
}

// A weight of 0 rules gzip out and leaves the body uncoded. OpenMetrics on its own falls back to
// the text format. With equal weights "gzip, zstd" gives gzip, while zstd at 1 beats gzip at 0.5.
// In the same way protobuf at 0.9 beats text at 0.5. The escaping asked for comes back in the
// content type, with underscores when none is named.
INSTANTIATE_TEST_SUITE_P(
    Cases, PromNegotiationTest,
    ::testing::Values(
        NegotiationCase{{}, "gzip", kText + "underscores", "gzip"},
        NegotiationCase{{}, "zstd", kText + "underscores", "zstd"},
        NegotiationCase{{}, "gzip;q=0", kText + "underscores", ""},
        NegotiationCase{{"application/openmetrics-text"}, "", kText + "underscores", ""},
        NegotiationCase{{"text/plain;escaping=dots"}, "gzip, zstd", kText + "dots", "gzip"},
        NegotiationCase{{"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                         "encoding=delimited;q=0.9, text/plain;version=0.0.4;q=0.5"},
                        "",
                        std::string(kProto) + "encoding=delimited; escaping=underscores",
                        ""},
        // Two header fields are one list.
        NegotiationCase{{"text/plain;q=0.1",
                         "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                         "encoding=compact-text"},
                        "zstd;q=1, gzip;q=0.5",
                        std::string(kProto) + "encoding=compact-text; escaping=underscores",
                        "zstd"},
        NegotiationCase{{"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                         "encoding=text"},
                        "gzip",
                        std::string(kProto) + "encoding=text; escaping=underscores",
                        "gzip"}));

TEST_F(PromExpositionTest, DelimitedReplyHoldsEveryFamily) {
  FakeWriter w = Scrape({"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                         "encoding=delimited"},
                        "");
  // The first message is postfix_active_count, decoded without our schema.
  ASSERT_FALSE(w.body.empty());
  // A longer message would set the top bit of this byte. The converted value is then at least 128,
  // whether char is signed or not, and the assertion stops the test before the wrong bytes are cut
  // out.
  auto len = static_cast<std::size_t>(w.body[0]);  // one-byte varint: a short message
  ASSERT_LT(len, 128u);
  testing::TempDir dir;
  std::string file = dir.Write("first.bin", w.body.substr(1, len));
  testing::ToolResult r = testing::Run("protoc --decode_raw < " + file);
  EXPECT_EQ(r.status, 0) << r.output;
  // The value's bits, 0x40b7700000000000, are the double 6000, from position 6 in the gauge table.
  EXPECT_EQ(r.output,
            "1: \"postfix_active_count\"\n2: \"Number of messages in active queue\"\n3: 1\n"
            "4 {\n  2 {\n    1: 0x40b7700000000000\n  }\n}\n");
}

TEST_F(PromExpositionTest, MethodDoesNotMatter) {
  EXPECT_EQ(Scrape({}, "", "POST").body, Scrape({}, "").body);
}

TEST(PromExpositionErrorTest, FailedGatherIsA500WithTheError) {
  Registry reg;
  auto c = Static({Gauge("postfix_hold_count", "Number of messages in hold queue", 1)});
  ASSERT_FALSE(reg.Register(c));
  // Registering the same collector again is accepted. The clash shows only when both are gathered
  // and deliver the same metric.
  ASSERT_FALSE(reg.Register(c));
  http::Request r;
  // Compression is asked for to show that the error reply goes out uncoded all the same.
  r.header.Add("Accept-Encoding", "gzip");
  FakeWriter w;
  ServeMetrics(reg, w, r);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.headers.Has("Content-Encoding"));
  EXPECT_EQ(w.body,
            "An error has occurred while serving metrics:\n\n"
            "1 error(s) occurred:\n"
            "* collected metric postfix_hold_count was collected before with the same name and "
            "label values\n");
}

// The status waits for the whole body: an encoder that fails half-way, or a
// compressor that fails, gives the 500 reply and an error line, never a 200
// with a cut or empty body.
TEST(PromExpositionErrorTest, FailedEncodingOrCompressionIsA500AndLogged) {
  // Leaves half a family in the output before failing, so the test can tell whether partial output
  // reaches the reply.
  auto failing_encode = [](Format, const std::vector<MetricFamily>&, std::string& out) {
    out += "# HELP postfix_active_count half a fam";
    return platform::Error("encoder broke");
  };
  // Likewise leaves the start of a gzip stream behind. Its error text is fixed, which is why the
  // zstd case expects the same words.
  auto failing_compress = [](Encoding, std::string_view, std::string& out) {
    out += "\x1f\x8b";
    return platform::Error("gzip: out of memory");
  };
  struct Case {
    const char* name;
    const char* accept_encoding;
    ExpositionSteps steps;
    const char* error;
  };
  // A case replaces one step and keeps the default for the other, so the error can be traced to
  // the step named.
  const Case cases[] = {
      {"encoder, identity", "", {.encode = failing_encode}, "encoder broke"},
      {"encoder, gzip", "gzip", {.encode = failing_encode}, "encoder broke"},
      {"compressor, gzip", "gzip", {.compress = failing_compress}, "gzip: out of memory"},
      {"compressor, zstd", "zstd", {.compress = failing_compress}, "gzip: out of memory"},
  };
  Registry reg;
  ASSERT_FALSE(reg.Register(Static({Gauge("postfix_active_count", "h", 3)})));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r;
    if (*c.accept_encoding != '\0') r.header.Add("Accept-Encoding", c.accept_encoding);
    for (bool shared : {false, true}) {
      SCOPED_TRACE(shared ? "shared" : "alone");
      // New for each round, so the text compared below holds the log of one reply only.
      testsupport::LogCapture log;
      http::ResponseRecorder w;
      // Also new for each round, so no render is carried over from an earlier case.
      SharedRenders renders(1);
      if (shared) {
        ServeMetrics(reg, renders, w, r, {}, c.steps);
      } else {
        ServeMetrics(reg, w, r, c.steps);
      }
      EXPECT_EQ(w.status(), 500);
      EXPECT_EQ(w.header().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_FALSE(w.header().Has("Content-Encoding"));
      // The complete body: nothing of the half-written family or the gzip bytes may stand before
      // or after the message.
      EXPECT_EQ(w.body(),
                std::string("An error has occurred while serving metrics:\n\n") + c.error + "\n");
      // The whole log is compared, so a failure has to be logged exactly once, shared or not.
      EXPECT_EQ(log.Text(), std::string("level=error msg=\"Failed to serve metrics\" error=\"") +
                                c.error + "\"\n");
    }
  }
}

// The real steps, through the seam, give the same reply as before.
TEST(PromExpositionErrorTest, DefaultStepsServeAndLogNothing) {
  Registry reg;
  ASSERT_FALSE(reg.Register(Static({Gauge("postfix_active_count", "h", 3)})));
  testsupport::LogCapture log;
  http::Request r;
  r.header.Add("Accept-Encoding", "gzip");
  http::ResponseRecorder w;
  // Default-built steps are the real encoder and compressor.
  ServeMetrics(reg, w, r, ExpositionSteps{});
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.header().Get("Content-Encoding"), "gzip");
  EXPECT_EQ(testing::Gunzip(w.body()),
            "# HELP postfix_active_count h\n# TYPE postfix_active_count gauge\n"
            "postfix_active_count 3\n");
  EXPECT_EQ(log.Text(), "");
}

TEST(PromExpositionErrorTest, EmptyRegistryIsAnEmpty200) {
  Registry reg;
  // Even an empty body becomes a proper stream under gzip and zstd, and has to decode to nothing.
  // Without a coding the body itself must be empty.
  for (const char* coding : {"", "gzip", "zstd"}) {
    http::Request r;
    if (*coding != '\0') r.header.Add("Accept-Encoding", coding);
    FakeWriter w;
    ServeMetrics(reg, w, r);
    EXPECT_EQ(w.status, 200) << coding;
    std::string decoded = w.body;
    if (std::string(coding) == "gzip") decoded = testing::Gunzip(w.body);
    if (std::string(coding) == "zstd") decoded = testing::Unzstd(w.body);
    EXPECT_EQ(decoded, "") << coding;
  }
}

// Polls `done` until it holds or five seconds pass.
template <class Pred>
bool WaitFor(Pred done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    // Giving up with false lets the caller's assertion fail instead of hanging the test run.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Logs a failure line each gather, as a queue collector does when its
// directory is missing; the first gather waits until let go.
class FailingQueue final : public Collector {
 public:
  void Describe(DescSink&) override {}
  void Collect(MetricSink& sink) override {
    // The gather's number is taken once from the atomic counter, so the printed line and the check
    // for the first gather agree even if another one starts meanwhile.
    const int n = ++gathers;
    platform::log::PrintLine("queue hold failed: no such directory (" + std::to_string(n) + ")");
    // Waits only after counting and printing. A test that sees gathers at 1 therefore knows that
    // the first gather has begun and cannot finish until let go.
    if (n == 1) let_go.wait();
    sink.Send(Gauge("postfix_active_count", "h", 1));
  }
  std::atomic<int> gathers{0};
  std::promise<void> go;
  // Made from the promise above, which must therefore be declared first.
  std::shared_future<void> let_go = go.get_future().share();
};

// Scrapes that share a render each log its gather's lines, so the log reads
// as if each had gathered: the runner once, every sharer once more.
TEST(PromExpositionSharedTest, EachSharerLogsTheGathersLines) {
  Registry reg;
  auto queue = std::make_shared<FailingQueue>();
  ASSERT_FALSE(reg.Register(queue));
  SharedRenders renders(1);
  constexpr int kLate = 7;
  // Sized before the threads start. Each scrape writes only its own element, so no lock is needed.
  std::vector<int> statuses(kLate + 1);
  testsupport::CaptureFd err;
  {
    std::vector<std::jthread> scrapes;
    // Let go before the threads are joined, even when an assertion fails.
    struct LetGo {
      FailingQueue& queue;
      // Being declared after the threads, this is destroyed before them. The other way round, the
      // join would wait for a gather that nobody lets go.
      ~LetGo() { queue.go.set_value(); }
    } let_go{*queue};
    auto scrape = [&](int i) {
      http::ResponseRecorder w;
      ServeMetrics(reg, renders, w, http::Request{});
      statuses[i] = w.status();
    };
    scrapes.emplace_back(scrape, 0);
    // The first scrape has to be inside its gather before the others start, or they could end up
    // sharing it.
    ASSERT_TRUE(WaitFor([&] { return queue->gathers == 1; }));
    for (int i = 1; i <= kLate; ++i) scrapes.emplace_back(scrape, i);
    // All seven late scrapes must be waiting before the first gather is let go, so that one
    // further gather can serve them together.
    ASSERT_TRUE(WaitFor([&] { return renders.Waiting() == kLate; }));
  }
  // Ends the capture before the checks, so that their own messages go to the real standard error.
  err.Restore();
  // Eight scrapes, two gathers: the late ones do not take the result of a gather begun before they
  // came, but share the next.
  EXPECT_EQ(queue->gathers, 2);
  EXPECT_EQ(statuses, std::vector<int>(kLate + 1, 200));
  const std::string text = err.Text();
  auto count = [&](const std::string& message) {
    int n = 0;
    for (std::size_t at = text.find(message); at != std::string::npos;
         at = text.find(message, at + 1)) {
      ++n;
    }
    return n;
  };
  // The leading space is the one after the time stamp, so the message must start the line's text.
  // Line (1) belongs to the first scrape alone. Line (2) appears seven times: once printed by the
  // gather itself and once more for each of the other six sharers.
  EXPECT_EQ(count(" queue hold failed: no such directory (1)\n"), 1) << text;
  EXPECT_EQ(count(" queue hold failed: no such directory (2)\n"), kLate) << text;
  // Eight line breaks in all, so nothing else was logged.
  EXPECT_EQ(count("\n"), kLate + 1) << text;
}

TEST_F(PromExpositionTest, ConcurrentScrapesEachGetTheWholeReply) {
  // Taken before the threads start, as the uncompressed text that each decoded reply must equal.
  const std::string expected = Scrape({}, "").body;
  std::vector<std::string> results(4);
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < results.size(); ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 30; ++i) {
          // Even threads ask for gzip and odd ones for zstd, while threads 2 and 3 share renders.
          // Each coding thus runs both with and without sharing, all on the same registry.
          FakeWriter w = Scrape({}, t % 2 == 0 ? "gzip" : "zstd", "GET", t >= 2);
          std::string body = t % 2 == 0 ? testing::Gunzip(w.body) : testing::Unzstd(w.body);
          if (w.status != 200 || body != expected) {
            // Keeps the first bad round and ends the thread. The expectations run on the main
            // thread after the join.
            results[t] = "bad reply " + std::to_string(i);
            return;
          }
        }
        results[t] = "ok";
      });
    }
  }
  for (const std::string& r : results) EXPECT_EQ(r, "ok");
}

}  // namespace
}  // namespace platform::prom
