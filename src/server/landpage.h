// The landing page at "/": the service name, links to the metrics path and
// the health check, and the version, rendered once at set-up. Every other
// path that reaches it gets the plain 404 reply.
//
//   auto page = NewLandingPage("", "mailgauge",
//                              {{"/metrics", "Metrics"}, {"/healthz", "Health Check"}}, "1.0.0");
//   if (!page.ok()) return page.error();
//   router.Handle("/", [p = std::move(page).value()](auto& w, auto& r) { p.ServeHTTP(w, r); });
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/http/http.h"

namespace mailgauge::server {

struct LandingPageLinks {
  std::string Address;
  std::string Text;
};

// What the page template is rendered from.
struct LandingPageConfig {
  std::string CSS;
  std::string Name;
  std::vector<LandingPageLinks> Links;
  std::string Version;
};

// The stylesheet a page gets when it is given none.
std::string_view DefaultStylesheet();

// Thread-safe: the page is fixed before serving and only read.
class LandingPageHandler {
 public:
  // "/" gets the page; any other path the plain 404 reply.
  void ServeHTTP(platform::http::ResponseWriter& w, const platform::http::Request& r) const;

 private:
  friend platform::Result<LandingPageHandler> NewLandingPage(std::string css, std::string name,
                                                             std::vector<LandingPageLinks> links,
                                                             std::string version);
  explicit LandingPageHandler(std::string page) : landingPage(std::move(page)) {}

  std::string landingPage;
};

// Renders the page once; an empty `css` means the default stylesheet. Values
// are inserted as they are, without HTML escaping.
platform::Result<LandingPageHandler> NewLandingPage(std::string css, std::string name,
                                                    std::vector<LandingPageLinks> links,
                                                    std::string version);

// Renders `page_template` and, once per link, `link_template` from `config`.
// The page template may name {CSS}, {Name}, {Links} and {Version}; the link
// template {Address} and {Text}. Fails on a malformed template or an unknown
// name.
platform::Result<std::string> RenderLandingPage(std::string_view page_template,
                                                std::string_view link_template,
                                                const LandingPageConfig& config);

}  // namespace mailgauge::server
