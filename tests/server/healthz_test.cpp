/*
 * Calls healthzHandler directly on a new Server and compares the whole reply, and for failures the
 * log as well. The failures come from two sides: a server name that cannot be encoded as JSON, and
 * a writer that refuses the body. The first still changes the status, while the second can only be
 * logged.
 */
#include "server/server.h"

#include <gtest/gtest.h>

#include "../support/log_capture.h"
#include "make_request.h"

namespace mailgauge::server {
namespace {

using platform::http::Request;
using platform::http::ResponseRecorder;

class HealthzMethod : public ::testing::TestWithParam<const char*> {};

// The method is not looked at.
TEST_P(HealthzMethod, SameAnswer) {
  auto s = Server::NewServer("mailgauge", "1.0.0");
  ResponseRecorder w;
  s->healthzHandler(w, testsupport::MakeRequest(GetParam(), "/healthz"));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.header().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body(), "{\"status\":\"ok\",\"message\":\"mailgauge is running normally.\"}\n");
  // The count includes the closing newline.
  EXPECT_EQ(w.body().size(), 59u);
}

INSTANTIATE_TEST_SUITE_P(Methods, HealthzMethod,
                         ::testing::Values("GET", "POST", "DELETE", "PUT", "OPTIONS"));

TEST(Healthz, EscapesHtmlSignificantCharacters) {
  auto s = Server::NewServer("<a&b>\"", "1.0.0");
  ResponseRecorder w;
  s->healthzHandler(w, testsupport::MakeRequest("GET", "/healthz"));
  EXPECT_EQ(
      w.body(),
      "{\"status\":\"ok\",\"message\":\"\\u003ca\\u0026b\\u003e\\\" is running normally.\"}\n");
}

// A name that is not UTF-8 cannot be encoded: 500 and a log line, no JSON.
TEST(Healthz, EncodingFailureAnswers500AndLogs) {
  testsupport::LogCapture log;
  // The byte 0xff never occurs in valid UTF-8. The escape ends before the g, which is not a hex
  // digit.
  auto s = Server::NewServer("mail\xffgauge", "1.0.0");
  ResponseRecorder w;
  s->healthzHandler(w, testsupport::MakeRequest("POST", "/healthz"));
  // A clean 500 is possible only because encoding fails before a 200 or any JSON has been written.
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.body(), "Internal Server Error\n");
  std::string text = log.Text();
  EXPECT_NE(text.find("level=error msg=\"Failed to encode healthz response\""), std::string::npos)
      << text;
  EXPECT_NE(text.find("method=POST"), std::string::npos) << text;
  EXPECT_NE(text.find("path=/healthz"), std::string::npos) << text;
  EXPECT_NE(text.find("error="), std::string::npos) << text;
}

// A writer whose body writes fail, as for a client that went away.
class FailingWriter : public ResponseRecorder {
 public:
  platform::Error Write(std::string_view) override { return platform::Error("broken pipe"); }
};

TEST(Healthz, WriteFailureIsLogged) {
  testsupport::LogCapture log;
  auto s = Server::NewServer("mailgauge", "1.0.0");
  FailingWriter w;
  s->healthzHandler(w, testsupport::MakeRequest("GET", "/healthz"));
  EXPECT_EQ(w.status(), 200);
  // The full text is compared, so a second log line would fail the test too.
  EXPECT_EQ(log.Text(),
            "level=error msg=\"Failed to write healthz response to client\" error=\"broken pipe\" "
            "method=GET path=/healthz\n");
}

}  // namespace
}  // namespace mailgauge::server
