/*
 * Renders the landing page once and then serves the same stored text for each request to "/".
 * NewLandingPage picks the stylesheet, hands the built-in templates and the values to
 * RenderLandingPage, and wraps the finished string in a handler. Template errors therefore surface
 * while the page is being made, and serving only compares the path and writes the string. The
 * stylesheet is passed in as a value and not written into the page template, because its many
 * braces would be read there as placeholders.
 */
#include "server/landpage.h"

#include <fmt/format.h>

namespace mailgauge::server {

namespace {

// Tabs and line breaks are free; the elements and their order are not.
constexpr std::string_view kPageTemplate = R"(<!DOCTYPE html>
<html>
<head>
	<meta charset="UTF-8">
	<meta name="viewport" content="width=device-width, initial-scale=1.0">
	<link rel="icon" type="image/x-icon" href="/favicon.ico">
	<title>{Name}</title>
	<style>{CSS}</style>
</head>
<body>
	<h1>{Name}</h1>
	<ul>{Links}
	</ul>
	<p class="version">Version: {Version}</p>
</body>
</html>
)";

// Begins with a line break, so each link starts on a line of its own and the page template can put
// {Links} straight after the opening list element.
constexpr std::string_view kLinkTemplate = R"(
		<li><a href="{Address}">{Text}</a></li>)";

// Two rule sets for the same elements: the second repeats the first and adds
// the endless animations, so a browser without them still gets the layout.
// The gradient colours are registered properties so that they can be
// animated smoothly; elsewhere the gradient simply swaps.
constexpr std::string_view kDefaultStylesheet = R"(
body {
	font-family: Arial, sans-serif;
	font-size: 18px;
	color: #ffffff;
	margin: 0;
	padding: 20px;
	box-sizing: border-box;
	min-height: 100vh;
	display: flex;
	flex-direction: column;
	justify-content: center;
	align-items: center;
	text-align: center;
	background: linear-gradient(45deg, #6e7dff, #00b5e2);
}
h1 {
	font-size: 4.5em;
	font-weight: bold;
	margin: 0 0 20px;
	text-shadow: 2px 4px 10px rgba(0, 0, 0, 0.3);
}
h2 {
	font-size: 2em;
	margin: 10px 0;
	text-shadow: 1px 2px 6px rgba(0, 0, 0, 0.25);
}
ul {
	list-style: none;
	padding: 0;
	margin: 0;
	width: 100%;
	display: flex;
	flex-direction: column;
	align-items: center;
}
li {
	width: 80%;
	max-width: 600px;
	box-sizing: border-box;
	margin: 12px 0;
	padding: 18px 24px;
	border-radius: 16px;
	background: rgba(255, 255, 255, 0.15);
	backdrop-filter: blur(10px);
	-webkit-backdrop-filter: blur(10px);
	box-shadow: 0 8px 24px rgba(0, 0, 0, 0.15);
	transition: transform 0.3s ease, box-shadow 0.3s ease;
}
li:hover {
	transform: translateY(-6px) scale(1.04);
	box-shadow: 0 14px 32px rgba(0, 0, 0, 0.25);
}
a, button {
	display: inline-block;
	padding: 10px 24px;
	border: none;
	border-radius: 30px;
	background: rgba(255, 255, 255, 0.25);
	color: #ffffff;
	font: inherit;
	font-weight: bold;
	text-decoration: none;
	cursor: pointer;
	transition: transform 0.3s ease, background 0.3s ease;
}
a:hover, button:hover {
	transform: scale(1.1);
	background: rgba(255, 255, 255, 0.4);
}
.version {
	margin-top: 30px;
	font-size: 0.9em;
	color: #f0f0f0;
}
@media (max-width: 768px) {
	h1 { font-size: 3em; }
	h2 { font-size: 1.5em; }
	li { width: 90%; }
}

@property --gradient-from {
	syntax: "<color>";
	inherits: false;
	initial-value: #6e7dff;
}
@property --gradient-to {
	syntax: "<color>";
	inherits: false;
	initial-value: #00b5e2;
}
@keyframes gradient-swap {
	0%, 100% { --gradient-from: #6e7dff; --gradient-to: #00b5e2; }
	50% { --gradient-from: #00b5e2; --gradient-to: #6e7dff; }
}
@keyframes bob {
	0%, 100% { transform: translateY(0); }
	50% { transform: translateY(-10px); }
}
@keyframes float {
	0%, 100% { translate: 0 0; }
	50% { translate: 0 -8px; }
}
@keyframes pulse {
	0% { box-shadow: 0 0 0 0 rgba(255, 255, 255, 0.5); }
	70% { box-shadow: 0 0 0 12px rgba(255, 255, 255, 0); }
	100% { box-shadow: 0 0 0 0 rgba(255, 255, 255, 0); }
}
body {
	font-family: Arial, sans-serif;
	font-size: 18px;
	color: #ffffff;
	margin: 0;
	padding: 20px;
	box-sizing: border-box;
	min-height: 100vh;
	display: flex;
	flex-direction: column;
	justify-content: center;
	align-items: center;
	text-align: center;
	background: linear-gradient(45deg, var(--gradient-from), var(--gradient-to));
	animation: gradient-swap 8s ease-in-out infinite;
}
h1 {
	font-size: 4.5em;
	font-weight: bold;
	margin: 0 0 20px;
	text-shadow: 2px 4px 10px rgba(0, 0, 0, 0.3);
	animation: bob 3s ease-in-out infinite;
}
h2 {
	font-size: 2em;
	margin: 10px 0;
	text-shadow: 1px 2px 6px rgba(0, 0, 0, 0.25);
}
ul {
	list-style: none;
	padding: 0;
	margin: 0;
	width: 100%;
	display: flex;
	flex-direction: column;
	align-items: center;
}
li {
	width: 80%;
	max-width: 600px;
	box-sizing: border-box;
	margin: 12px 0;
	padding: 18px 24px;
	border-radius: 16px;
	background: rgba(255, 255, 255, 0.15);
	backdrop-filter: blur(10px);
	-webkit-backdrop-filter: blur(10px);
	box-shadow: 0 8px 24px rgba(0, 0, 0, 0.15);
	transition: transform 0.3s ease, box-shadow 0.3s ease;
	animation: float 5s ease-in-out infinite;
}
li:hover {
	transform: translateY(-6px) scale(1.04);
	box-shadow: 0 14px 32px rgba(0, 0, 0, 0.25);
}
a, button {
	display: inline-block;
	padding: 10px 24px;
	border: none;
	border-radius: 30px;
	background: rgba(255, 255, 255, 0.25);
	color: #ffffff;
	font: inherit;
	font-weight: bold;
	text-decoration: none;
	cursor: pointer;
	transition: transform 0.3s ease, background 0.3s ease;
	animation: pulse 3s ease-out infinite;
}
a:hover, button:hover {
	transform: scale(1.1);
	background: rgba(255, 255, 255, 0.4);
}
.version {
	margin-top: 30px;
	font-size: 0.9em;
	color: #f0f0f0;
}
@media (max-width: 768px) {
	h1 { font-size: 3em; }
	h2 { font-size: 1.5em; }
	li { width: 90%; }
}
)";

}  // namespace

// The view refers to a constant with static storage, so it stays valid for the life of the
// process. When editing the sheet, note that list items float through the `translate` property,
// which leaves `transform` free for the hover rule; an animation of `transform` would override the
// hover effect while it runs.
std::string_view DefaultStylesheet() { return kDefaultStylesheet; }

// Works in two passes: the links are rendered into one string, which then becomes the {Links}
// value of the page. Both templates are format strings, so a literal brace in them must be
// doubled, while braces inside the values are copied as plain text. With no links, {Links} becomes
// empty and the link template is not formatted at all.
platform::Result<std::string> RenderLandingPage(std::string_view page_template,
                                                std::string_view link_template,
                                                const LandingPageConfig& config) {
  try {
    std::string links;
    for (const LandingPageLinks& link : config.Links) {
      // Appends to the end of the string, so the links keep the order of the list. Address
      // "/healthz" with Text "Health Check" adds one list item that reads Health Check and leads
      // to /healthz. The template is known only at run time, so fmt::runtime is needed to skip the
      // compile-time format check.
      fmt::format_to(std::back_inserter(links), fmt::runtime(link_template),
                     fmt::arg("Address", link.Address), fmt::arg("Text", link.Text));
    }
    return fmt::format(fmt::runtime(page_template), fmt::arg("CSS", config.CSS),
                       fmt::arg("Name", config.Name), fmt::arg("Links", links),
                       fmt::arg("Version", config.Version));
  } catch (const fmt::format_error& e) {
    // Turns a template error into an error value, so callers need no try block for it. Other
    // exceptions, such as std::bad_alloc, still pass through.
    return platform::Error(fmt::format("template: landingPage: {}", e.what()));
  }
}

platform::Result<LandingPageHandler> NewLandingPage(std::string css, std::string name,
                                                    std::vector<LandingPageLinks> links,
                                                    std::string version) {
  // The emptiness test is complete before the chosen branch moves from `css`, so testing and
  // moving in one expression is well defined. The default is copied because the config owns its
  // strings.
  LandingPageConfig config{css.empty() ? std::string(kDefaultStylesheet) : std::move(css),
                           std::move(name), std::move(links), std::move(version)};
  platform::Result<std::string> page = RenderLandingPage(kPageTemplate, kLinkTemplate, config);
  if (!page.ok()) return page.error();
  // The handler's constructor is private and this function is its friend, so a handler is built
  // from text only after rendering has succeeded.
  return LandingPageHandler(std::move(page).value());
}

void LandingPageHandler::ServeHTTP(platform::http::ResponseWriter& w,
                                   const platform::http::Request& r) const {
  // The comparison is exact: "/index.html" gets the 404 reply, and so does an empty path.
  if (r.path != "/") {
    platform::http::Fail(w, "404 page not found", 404);
    return;
  }
  // Names the same charset as the meta element in the page template; change the two together.
  w.Header().Set("Content-Type", "text/html; charset=UTF-8");
  (void)w.Write(landingPage);  // a client that went away needs no answer
}

}  // namespace mailgauge::server
