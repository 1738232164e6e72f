/*
 * Splits main.cf text into parameters in one pass. Physical lines gather in one logical line until
 * a line that starts a new one, or the end of the text, makes take() record it; MainCfValue runs
 * the same parse and searches its result.
 */
#include "utils/main_cf.h"

#include <unordered_map>

namespace mailgauge::utils {
namespace {

constexpr std::string_view kBlank = " \t";

std::string_view Trim(std::string_view s) {
  std::size_t start = s.find_first_not_of(kBlank);
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(kBlank) - start + 1);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> MainCfParameters(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> params;
  // A file of a megabyte can set tens of thousands of names.
  std::unordered_map<std::string, std::size_t> index;
  std::string logical;
  auto take = [&] {
    std::string_view line = logical;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    std::string name(Trim(line.substr(0, eq)));
    std::string value(Trim(line.substr(eq + 1)));
    // The index maps a name to its place in params, so a repeated name overwrites in place: a=1,
    // b=2, a=3 gives a=3, b=2.
    auto [it, added] = index.try_emplace(name, params.size());
    if (added) {
      params.emplace_back(std::move(name), std::move(value));
    } else {
      params[it->second].second = std::move(value);
    }
  };
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    std::string_view trimmed = Trim(line);
    // Skipped before the continuation test, so a comment or empty line does not end a logical
    // line.
    if (trimmed.empty() || trimmed.front() == '#') continue;
    if (line.front() == ' ' || line.front() == '\t') {
      if (!logical.empty()) logical.append(" ").append(trimmed);
      continue;
    }
    // On the first line logical is still empty, has no '=' and records nothing.
    take();
    logical.assign(line);
  }
  take();
  return params;
}

std::optional<std::string> MainCfValue(std::string_view text, std::string_view name) {
  for (auto& [key, value] : MainCfParameters(text))
    if (key == name) return std::move(value);
  return std::nullopt;
}

}  // namespace mailgauge::utils
