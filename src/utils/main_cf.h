// Postfix's main.cf as the daemon reads it: parameters' values, logical
// lines joined, no `$name` expanded.
//
//   platform::Result<std::string> text = utils::ReadFile(utils::kMainCf);
//   std::optional<std::string> owner = utils::MainCfValue(text.value(), "mail_owner");
//
// Thread-safe: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mailgauge::utils {

inline constexpr const char* kMainCf = "/etc/postfix/main.cf";

// Every `name = value` of main.cf's text, each name once, in the order the
// names first appear, with the value of the last line that sets it (blanks
// trimmed); a line that starts with a blank continues the one before.
std::vector<std::pair<std::string, std::string>> MainCfParameters(std::string_view text);

// The value MainCfParameters gives `name`; none when unset.
std::optional<std::string> MainCfValue(std::string_view text, std::string_view name);

}  // namespace mailgauge::utils
