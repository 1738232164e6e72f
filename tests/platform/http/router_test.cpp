/*
 * Checks path cleaning, routing and the reply helpers in memory, without a server or a socket.
 * Requests are built by hand and passed to a router, whose chosen handler writes into a
 * ResponseRecorder that the test then inspects. Handlers made here answer with their own name and
 * raise a shared counter, so a case shows both which one ran and whether any ran at all. Calls
 * that return an error convert to true on failure, which is why success is checked with
 * ASSERT_FALSE or EXPECT_FALSE.
 */
#include "platform/http/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace platform::http {
namespace {

// ---- CleanPath ----

struct CleanCase {
  const char* in;
  const char* want;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show the parameter of
// a failed case.
void PrintTo(const CleanCase& c, std::ostream* os) { *os << '"' << c.in << '"'; }

class CleanPathTest : public testing::TestWithParam<CleanCase> {};

TEST_P(CleanPathTest, Cleans) { EXPECT_EQ(CleanPath(GetParam().in), GetParam().want); }

// A trailing slash survives, but a final "." or ".." leaves none: "/a/b/.." gives "/a" while
// "/a/b/../" gives "/a/". Going up from the root stays at the root, and "..." or "..b" are
// ordinary names.
INSTANTIATE_TEST_SUITE_P(
    Table, CleanPathTest,
    testing::Values(CleanCase{"", "/"}, CleanCase{"/", "/"}, CleanCase{"//", "/"},
                    CleanCase{"a", "/a"}, CleanCase{"/a", "/a"}, CleanCase{"/a/", "/a/"},
                    CleanCase{"/a//b", "/a/b"}, CleanCase{"///a///", "/a/"},
                    CleanCase{"/a/./b", "/a/b"}, CleanCase{"/./a", "/a"}, CleanCase{"/a/.", "/a"},
                    CleanCase{"/a/../b", "/b"}, CleanCase{"/../a", "/a"}, CleanCase{"/a/..", "/"},
                    CleanCase{"/a/../", "/"}, CleanCase{"/a/b/..", "/a"},
                    CleanCase{"/a/b/../", "/a/"}, CleanCase{"/a/.../b", "/a/.../b"},
                    CleanCase{"/a/..b/c", "/a/..b/c"}));

// ---- Router ----

// Each handler answers with its own name, so a case can tell which one ran.
Handler Named(const std::string& name, int* calls) {
  // The name is copied into the handler, but the counter is held by pointer and has to outlive
  // every router the handler is registered with.
  return [name, calls](ResponseWriter& w, const Request&) {
    ++*calls;
    (void)w.Write(name);
  };
}

ResponseRecorder Serve(const Router& router, std::string method, std::string path,
                       std::string query = "") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.raw_query = std::move(query);
  // Reads the fields of r, because the parameters have been moved from by now. The path is
  // decoded, so this target is not escaped as one from a client would be.
  r.target = r.path + (r.raw_query.empty() ? "" : "?" + r.raw_query);
  ResponseRecorder w;
  router.ServeHTTP(w, r);
  return w;
}

struct RouteCase {
  const char* method;
  const char* path;  // decoded
  const char* query;
  int status;
  const char* body;      // the handler's name, or the reply body of the router
  // Empty when no redirect is expected, as Get gives an empty string for a field that is not
  // there.
  const char* location;  // for redirects
};

void PrintTo(const RouteCase& c, std::ostream* os) {
  *os << c.method << " " << c.path << (*c.query ? "?" : "") << c.query;
}

class RouterTest : public testing::TestWithParam<RouteCase> {
 protected:
  void SetUp() override {
    // Registration order must not matter: the specific subtree comes first
    // in one router and last in the other.
    for (Router* r : {&a_, &b_}) {
      const bool reversed = r == &b_;
      std::vector<std::pair<std::string, std::string>> routes = {{"/static/img/", "img"},
                                                                 {"/healthz", "healthz"},
                                                                 {"/metrics", "metrics"},
                                                                 {"/", "root"},
                                                                 {"/static/", "static"}};
      if (reversed) std::reverse(routes.begin(), routes.end());
      for (const auto& [pattern, name] : routes) {
        // Handle reports a rejected pattern through its result; stopping here keeps a failed
        // registration from surfacing later as a puzzling routing error.
        ASSERT_FALSE(r->Handle(pattern, Named(name, &calls_)));
      }
    }
  }
  Router a_, b_;
  int calls_ = 0;
};

TEST_P(RouterTest, Routes) {
  const RouteCase& c = GetParam();
  for (const Router* r : {&a_, &b_}) {
    // Both routers' handlers count into the same variable, so it starts again at zero for each of
    // them.
    calls_ = 0;
    ResponseRecorder w = Serve(*r, c.method, c.path, c.query);
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.path;
    EXPECT_EQ(w.body(), c.body) << c.method << " " << c.path;
    EXPECT_EQ(w.header().Get("Location"), c.location) << c.path;
    // A redirect runs no handler.
    EXPECT_EQ(calls_, c.status == 301 ? 0 : 1) << c.path;
  }
}

// A pattern without a trailing slash matches only itself, so "/healthz/" falls to "/". One with a
// trailing slash covers its subtree, and the longest match wins. Redirects keep the query and
// escape the cleaned path again, as in "/a%20b%3F"; the HTML body writes "&" as "&amp;" while the
// Location field keeps it plain.
INSTANTIATE_TEST_SUITE_P(
    Table, RouterTest,
    testing::Values(
        RouteCase{"GET", "/healthz", "", 200, "healthz", ""},
        RouteCase{"POST", "/healthz", "", 200, "healthz", ""},
        RouteCase{"DELETE", "/healthz", "a=1", 200, "healthz", ""},
        RouteCase{"GET", "/metrics", "", 200, "metrics", ""},
        RouteCase{"GET", "/", "", 200, "root", ""}, RouteCase{"GET", "/nope", "", 200, "root", ""},
        RouteCase{"GET", "/healthz/", "", 200, "root", ""},
        RouteCase{"GET", "/healthzz", "", 200, "root", ""},
        RouteCase{"GET", "/static/", "", 200, "static", ""},
        RouteCase{"GET", "/static/a/b", "", 200, "static", ""},
        RouteCase{"GET", "/static/img/", "", 200, "img", ""},
        RouteCase{"GET", "/static/img/x.png", "", 200, "img", ""},
        RouteCase{"GET", "/static", "", 301, "<a href=\"/static/\">Moved Permanently</a>.\n\n",
                  "/static/"},
        RouteCase{"GET", "/static", "v=1", 301,
                  "<a href=\"/static/?v=1\">Moved Permanently</a>.\n\n", "/static/?v=1"},
        RouteCase{"GET", "/static/img", "", 301,
                  "<a href=\"/static/img/\">Moved Permanently</a>.\n\n", "/static/img/"},
        RouteCase{"GET", "//healthz", "", 301, "<a href=\"/healthz\">Moved Permanently</a>.\n\n",
                  "/healthz"},
        RouteCase{"GET", "/./healthz", "", 301, "<a href=\"/healthz\">Moved Permanently</a>.\n\n",
                  "/healthz"},
        RouteCase{"GET", "/a/../healthz", "x=1&y=2", 301,
                  "<a href=\"/healthz?x=1&amp;y=2\">Moved Permanently</a>.\n\n",
                  "/healthz?x=1&y=2"},
        RouteCase{"GET", "/healthz/.", "", 301, "<a href=\"/healthz\">Moved Permanently</a>.\n\n",
                  "/healthz"},
        RouteCase{"GET", "//static//", "", 301, "<a href=\"/static/\">Moved Permanently</a>.\n\n",
                  "/static/"},
        RouteCase{"GET", "//a b?", "", 301, "<a href=\"/a%20b%3F\">Moved Permanently</a>.\n\n",
                  "/a%20b%3F"},
        // Only GET and HEAD get the HTML body.
        RouteCase{"POST", "//healthz", "", 301, "", "/healthz"},
        RouteCase{"HEAD", "//healthz", "", 301, "<a href=\"/healthz\">Moved Permanently</a>.\n\n",
                  "/healthz"}));

TEST(RouterRedirect, CarriesHtmlContentType) {
  Router r;
  int calls = 0;
  ASSERT_FALSE(r.Handle("/healthz", Named("healthz", &calls)));
  ResponseRecorder w = Serve(r, "GET", "/./healthz");
  EXPECT_EQ(w.header().Get("Content-Type"), "text/html; charset=utf-8");
  // The redirect of a POST has no body, so it must not claim a content type.
  EXPECT_EQ(Serve(r, "POST", "/./healthz").header().Get("Content-Type"), "");
}

TEST(RouterNotFound, WithoutCatchAllGetsPlain404) {
  Router r;
  int calls = 0;
  ASSERT_FALSE(r.Handle("/healthz", Named("healthz", &calls)));
  // With no "/" pattern there is nothing to fall back on, and "/healthz/" is not covered by
  // "/healthz".
  for (const char* path : {"/", "/nope", "/healthz/"}) {
    ResponseRecorder w = Serve(r, "GET", path);
    EXPECT_EQ(w.status(), 404) << path;
    EXPECT_EQ(w.body(), "404 page not found\n");
    EXPECT_EQ(w.header().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.header().Get("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(calls, 0);
}

TEST(RouterHandle, RejectsBadPatterns) {
  Router r;
  Handler h = [](ResponseWriter&, const Request&) {};
  // Taken first, so that the third entry below is a duplicate. In the last entry the pattern is
  // valid and free, which leaves the null handler as the sole reason to refuse it.
  ASSERT_FALSE(r.Handle("/x", h));
  struct Bad {
    std::string pattern;
    Handler handler;
  };
  for (const Bad& b : {Bad{"", h}, Bad{"x", h}, Bad{"/x", h}, Bad{"/y", nullptr}}) {
    EXPECT_TRUE(r.Handle(b.pattern, b.handler)) << "'" << b.pattern << "'";
  }
  EXPECT_EQ(r.Handle("/x", h).message(), "http: multiple registrations for /x");
}

TEST(RouterHandler, AsHandlerDispatches) {
  Router r;
  int calls = 0;
  ASSERT_FALSE(r.Handle("/a", Named("a", &calls)));
  Handler h = r.AsHandler();
  Request req;
  req.method = "GET";
  // No server parses this request, so the path used for routing has to be set by hand beside the
  // target.
  req.path = req.target = "/a";
  ResponseRecorder w;
  h(w, req);
  EXPECT_EQ(w.body(), "a");
}

// ---- Fail, ResponseRecorder, Headers ----

TEST(Fail, WritesPlainErrorReply) {
  ResponseRecorder w;
  w.Header().Set("Content-Type", "application/json");
  // Left over from the reply the handler had begun: 99 would not match the 13 bytes of "rate
  // limited" and its newline, so Fail has to drop the field.
  w.Header().Set("Content-Length", "99");
  Fail(w, "rate limited", 429);
  EXPECT_EQ(w.status(), 429);
  EXPECT_EQ(w.body(), "rate limited\n");
  // Asking for all values shows that the earlier type was replaced and not joined by a second one.
  EXPECT_EQ(w.header().Values("Content-Type"),
            std::vector<std::string_view>{"text/plain; charset=utf-8"});
  EXPECT_EQ(w.header().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.header().Has("Content-Length"));
}

TEST(ResponseRecorder, FirstStatusWinsAndWriteImplies200) {
  ResponseRecorder w;
  EXPECT_FALSE(w.HeaderWritten());
  EXPECT_FALSE(w.Write("a"));
  EXPECT_TRUE(w.HeaderWritten());
  // The first Write has already fixed the status at 200, so this call changes nothing.
  w.WriteHeader(500);
  EXPECT_EQ(w.status(), 200);

  ResponseRecorder nc;
  nc.WriteHeader(204);
  // A 204 reply cannot have a body: the write reports an error and stores nothing.
  EXPECT_TRUE(nc.Write("x"));
  EXPECT_EQ(nc.body(), "");
  // The range check applies even though a status has already been set, when a valid one would
  // merely be ignored.
  EXPECT_THROW(nc.WriteHeader(42), std::invalid_argument);
}

// A shared body is kept, not copied, while it is the whole body; writing
// more appends to a copy and leaves the shared one as it was.
TEST(ResponseRecorder, SharedBodyKeptUntilAppendedTo) {
  const auto body = std::make_shared<const std::string>("shared");
  ResponseRecorder w;
  ASSERT_FALSE(w.WriteShared(body));
  // Compares pointers, not text: the recorder must hold the very same string object.
  EXPECT_EQ(w.shared_body(), body);
  EXPECT_EQ(w.status(), 200);
  ASSERT_FALSE(w.Write(w.body()));  // appends the shared text to itself
  // Once text has been appended, the body is no longer the shared string, so none is reported.
  EXPECT_EQ(w.shared_body(), nullptr);
  EXPECT_EQ(w.body(), "sharedshared");
  EXPECT_EQ(*body, "shared");
  // The recorder already holds text, so the shared string cannot become the whole body and its
  // contents are appended.
  ASSERT_FALSE(w.WriteShared(body));  // after other text: copied on
  EXPECT_EQ(w.body(), "sharedsharedshared");
  ResponseRecorder empty;
  empty.WriteHeader(204);
  EXPECT_TRUE(empty.WriteShared(body));
  EXPECT_EQ(empty.body(), "");
}

TEST(Headers, CaseInsensitiveInOrder) {
  Headers h;
  h.Add("x-thing", "1");
  h.Add("Content-Type", "a");
  h.Add("X-THING", "2");
  EXPECT_EQ(h.Get("X-Thing"), "1");
  EXPECT_EQ(h.Values("x-thing"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_TRUE(h.Has("content-type"));
  // The field was added as "x-thing", so names are stored in canonical form and not as given.
  EXPECT_EQ(h.All()[0].first, "X-Thing");  // canonical form

  h.Set("X-Thing", "3");
  // Set replaces both earlier values with one, at the position of the first.
  EXPECT_EQ(h.Values("x-thing"), std::vector<std::string_view>{"3"});
  EXPECT_EQ(h.All()[0].second, "3");  // kept in place
  h.Del("X-THING");
  EXPECT_FALSE(h.Has("x-thing"));
  EXPECT_EQ(h.Get("x-thing"), "");
  // Only Content-Type is left, so Del took nothing but the named field.
  EXPECT_EQ(h.All().size(), 1u);
}

TEST(Errors, CodesAndTexts) {
  EXPECT_EQ(make_error_code(Errc::kServerClosed).message(), "http: Server closed");
  EXPECT_EQ(make_error_code(Errc::kDeadlineExceeded).message(), "context deadline exceeded");
  std::error_code ec = Errc::kServerClosed;
  // Error categories compare by address, so codes are equal only if each of them refers to this
  // one object.
  EXPECT_EQ(&ec.category(), &Category());
}

}  // namespace
}  // namespace platform::http
