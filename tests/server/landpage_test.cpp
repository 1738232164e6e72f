/*
 * Checks the landing page handler through recorded responses. Handlers are built from a
 * stylesheet, a name, a link list and a version; Serve then sends a GET for a path, and the
 * status, headers and body left in the recorder are compared. The page itself is asked for at "/",
 * while the parameterized not-found cases ask for other paths and expect the plain 404. The error
 * cases skip HTTP: they hand broken templates to RenderLandingPage and look at the error it
 * returns.
 */
#include "server/landpage.h"

#include <gtest/gtest.h>

#include "make_request.h"

namespace mailgauge::server {
namespace {

using platform::http::Request;
using platform::http::ResponseRecorder;

// The order counts: the first test expects the /stats item ahead of the /healthz one.
const std::vector<LandingPageLinks> kLinks = {{"/stats", "Metrics"}, {"/healthz", "Health Check"}};

// The recorder belongs to the caller, so status and headers can still be read once the body has
// been returned.
std::string Serve(const LandingPageHandler& page, const std::string& path, ResponseRecorder& w) {
  page.ServeHTTP(w, testsupport::MakeRequest("GET", path));
  return w.body();
}

// Each needle found after the one before it.
void ExpectInOrder(const std::string& text, std::initializer_list<std::string_view> needles) {
  std::size_t at = 0;
  for (std::string_view needle : needles) {
    std::size_t found = text.find(needle, at);
    // A failed ASSERT returns from this helper, not from the calling test, which goes on with its
    // next line.
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << needle << "\n" << text;
    // The next search starts behind the whole match, so needles cannot overlap: after "<!DOCTYPE
    // html>" at 0, which is 15 characters long, it starts at 15.
    at = found + needle.size();
  }
}

TEST(LandingPage, ShowsNameLinksAndVersionInOrder) {
  auto page = NewLandingPage("", "mailgauge", kLinks, "1.0.0");
  // The result holds a handler or an error, so ok() has to be checked before value() is used; the
  // assertion ends the test otherwise.
  ASSERT_TRUE(page.ok()) << page.error().message();
  ResponseRecorder w;
  std::string body = Serve(page.value(), "/", w);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.header().Get("Content-Type"), "text/html; charset=UTF-8");
  ExpectInOrder(body, {"<!DOCTYPE html>",
                       "<html>",
                       "<head>",
                       "<meta charset=\"UTF-8\">",
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">",
                       "<link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">",
                       "<title>mailgauge</title>",
                       "<style>",
                       DefaultStylesheet(),
                       "</style>",
                       "</head>",
                       "<body>",
                       "<h1>mailgauge</h1>",
                       "<ul>",
                       "<li><a href=\"/stats\">Metrics</a></li>",
                       "<li><a href=\"/healthz\">Health Check</a></li>",
                       "</ul>",
                       "<p class=\"version\">Version: 1.0.0</p>",
                       "</body>",
                       "</html>"});
}

TEST(LandingPage, RepeatsAreByteIdentical) {
  auto page = NewLandingPage("", "mailgauge", kLinks, "1.0.0");
  ASSERT_TRUE(page.ok());
  ResponseRecorder first, second;
  // Both requests go to one handler but into separate recorders, so state kept from whichever is
  // served first would show as a difference.
  EXPECT_EQ(Serve(page.value(), "/", first), Serve(page.value(), "/", second));
}

// Values go in as they are, CSS included: the page has no escaping.
TEST(LandingPage, GivenStylesheetAndValuesAreInsertedVerbatim) {
  auto page = NewLandingPage("h1 { color: red; }", "<b>mail</b>", {}, "2 & 3");
  ASSERT_TRUE(page.ok());
  ResponseRecorder w;
  std::string body = Serve(page.value(), "/", w);
  ExpectInOrder(body, {"<title><b>mail</b></title>", "<style>h1 { color: red; }</style>",
                       "<h1><b>mail</b></h1>", "<ul>", "</ul>", "Version: 2 & 3"});
  // Without links the list element is still written, with no items in it.
  EXPECT_EQ(body.find("<li>"), std::string::npos);
  // A given stylesheet replaces the default one instead of being added to it.
  EXPECT_EQ(body.find(DefaultStylesheet()), std::string::npos);
}

// The look the stylesheet promises: colours, timings and the narrow-screen rule.
TEST(LandingPage, DefaultStylesheetCarriesTheLook) {
  std::string css(DefaultStylesheet());
  for (std::string_view rule : {"#6e7dff",
                                "#00b5e2",
                                "45deg",
                                "8s",
                                "font-size: 4.5em",
                                "text-shadow",
                                "3s",
                                "width: 80%",
                                "max-width: 600px",
                                "backdrop-filter: blur(",
                                "5s",
                                "li:hover",
                                "a:hover",
                                "#f0f0f0",
                                "@media (max-width: 768px)",
                                "width: 90%",
                                "h2",
                                "button",
                                "Arial, sans-serif",
                                "font-size: 18px",
                                "list-style: none"}) {
    // Each rule is searched from the start, so their order does not count, and a missing one does
    // not keep the rest from being checked.
    EXPECT_NE(css.find(rule), std::string::npos) << rule;
  }
  // Two rule sets for the same elements, the second with the animations.
  std::size_t first_body = css.find("body {");
  // The + 1 steps off the first match so that it is not found again. With no match at all, npos +
  // 1 wraps to 0, this search fails too, and the assertion below catches both cases.
  std::size_t second_body = css.find("body {", first_body + 1);
  ASSERT_NE(second_body, std::string::npos);
  // The two searches agree when no animation stands before the second body rule. With that rule at
  // 900 and an animation at 950 both give 950; another one at 200 would make the left side 200.
  EXPECT_EQ(css.find("animation:"), css.find("animation:", second_body));
}

class LandingPageNotFound : public ::testing::TestWithParam<const char*> {};

TEST_P(LandingPageNotFound, GetsThePlain404) {
  auto page = NewLandingPage("", "mailgauge", kLinks, "1.0.0");
  ASSERT_TRUE(page.ok());
  ResponseRecorder w;
  // Serve has to run first, since it fills the recorder that the status and header checks read.
  EXPECT_EQ(Serve(page.value(), GetParam(), w), "404 page not found\n");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.header().Get("X-Content-Type-Options"), "nosniff");
}

// The match is exact, without tidying the path: a linked path with a slash added and a doubled
// slash both count as not found.
INSTANTIATE_TEST_SUITE_P(Paths, LandingPageNotFound,
                         ::testing::Values("/index.html", "/foo", "/healthz/", "/favicon.ico/",
                                           "//", ""));

// `page` is the template of the whole document and `link` that of one list item; in each row of
// the table one of the two is broken.
struct BadTemplate {
  const char* page;
  const char* link;
};

class RenderLandingPageErrors : public ::testing::TestWithParam<BadTemplate> {};

TEST_P(RenderLandingPageErrors, FailWithTheTemplateName) {
  LandingPageConfig config{"", "mailgauge", kLinks, "1.0.0"};
  auto page = RenderLandingPage(GetParam().page, GetParam().link, config);
  ASSERT_FALSE(page.ok());
  // rfind with position 0 can match at the very start and nowhere else, which makes this a prefix
  // check; the rest of the message is left open.
  EXPECT_EQ(page.error().message().rfind("template: landingPage: ", 0), 0u)
      << page.error().message();
}

// In order: a misspelt placeholder, one that is never closed, one that the link template does not
// offer, and a closing brace without an opening one.
INSTANTIATE_TEST_SUITE_P(Table, RenderLandingPageErrors,
                         ::testing::Values(BadTemplate{"{Nmae}", "{Text}"},
                                           BadTemplate{"{Name", "{Text}"},
                                           BadTemplate{"{Links}", "{Name}"},
                                           BadTemplate{"{Links}", "}"}));

}  // namespace
}  // namespace mailgauge::server
