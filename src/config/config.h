// The scrape settings on the command line: the flags `scrape_uri` and
// `insecure`, their start-up check, and the override of the file's scrape URI.
//
//   config::DeclareFlags(platform::flags::CommandLine());
//   ... parse ...
//   config::CheckScrapeSettings(config::CommandLineValues());
//
// Not thread-safe: the values are written on the entry thread during set-up
// and only read afterwards.
#pragma once

#include <string>
#include <string_view>

#include "config/settings.h"
#include "platform/flags/flags.h"

namespace mailgauge::config {

// What a dropped command-line scrape URI becomes: empty, never changed.
inline constexpr std::string_view kDefaultScrapeUri = "";

struct Flags {
  std::string ScrapeUri;
  bool Insecure = false;
};

// The process-wide values the command line fills.
Flags& CommandLineValues();

// Declares `scrape_uri` (-s) and `insecure` on `parser`, bound to
// CommandLineValues().
void DeclareFlags(platform::flags::Parser& parser);

// After parsing: a scrape URI that ValidateURI refuses is logged (two
// warnings) and replaced by kDefaultScrapeUri; the insecure switch only
// warns.
void CheckScrapeSettings(Flags& flags);

// A non-empty command-line scrape URI replaces the file's, with an info line;
// the insecure switch is never copied.
void OverrideScrapeUri(const Flags& flags, Settings& settings);

}  // namespace mailgauge::config
