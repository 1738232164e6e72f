// Postfix's main.cf as the daemon reads it: one parameter's value, logical
// lines joined, no `$name` expanded.
//
//   platform::Result<std::string> text = utils::ReadFile(utils::kMainCf);
//   std::optional<std::string> owner = utils::MainCfValue(text.value(), "mail_owner");
//
// Thread-safe: a pure function.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mailgauge::utils {

inline constexpr const char* kMainCf = "/etc/postfix/main.cf";

// The value of the last `name = value` in main.cf's text, blanks trimmed; a
// line that starts with a blank continues the one before. None when unset.
std::optional<std::string> MainCfValue(std::string_view text, std::string_view name);

}  // namespace mailgauge::utils
