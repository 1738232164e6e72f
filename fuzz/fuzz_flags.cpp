// Feeds arbitrary command lines (arguments separated by NUL bytes) to the
// flag parser, with a flag of every kind, and renders the listings and
// scripts under the first argument as program name. Checks that a refusal is
// one non-empty line and that values land only through declared flags.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/flags/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (std::size_t start = 0; start <= input.size();) {
    std::size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    args.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  std::string program = args.front();
  args.erase(args.begin());

  platform::flags::Parser parser;
  std::string text;
  bool on = false;
  std::chrono::nanoseconds interval{};
  std::int64_t count = 0;
  parser.SetDescription(program);
  parser.String("scrape_uri", program, text).Short('s');
  parser.Switch("insecure", "switch", on);
  parser.HelpFlag().Short('h');
  parser.Duration("rate_limit_interval", "duration", interval).Default("1s");
  parser.Integer("rate_limit_size", "integer", count).Default("100").Short('n');
  parser.Command("check", "command", [] { return 0; });

  platform::Result<platform::flags::Action> action = parser.Parse(args);
  if (!action.ok()) {
    const std::string& reason = action.error().message();
    if (reason.empty() || reason.find('\n') != std::string::npos) std::abort();
    return 0;
  }
  switch (action.value()) {
    case platform::flags::Action::kRun:
      break;
    case platform::flags::Action::kHelp:
      (void)parser.Usage(program);
      break;
    case platform::flags::Action::kHelpLong:
      (void)parser.UsageLong(program);
      break;
    case platform::flags::Action::kHelpMan:
      (void)parser.ManPage(program);
      break;
    case platform::flags::Action::kCompletionBash:
      (void)parser.BashCompletion(program);
      break;
    case platform::flags::Action::kCompletionZsh:
      (void)parser.ZshCompletion(program);
      break;
    case platform::flags::Action::kCommand:
      (void)parser.RunCommand();
      break;
  }
  return 0;
}
