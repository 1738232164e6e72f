#include "utils/main_cf.h"

namespace mailgauge::utils {
namespace {

constexpr std::string_view kBlank = " \t";

std::string_view Trim(std::string_view s) {
  std::size_t start = s.find_first_not_of(kBlank);
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(kBlank) - start + 1);
}

}  // namespace

std::optional<std::string> MainCfValue(std::string_view text, std::string_view name) {
  std::optional<std::string> value;
  std::string logical;
  auto take = [&] {
    std::string_view line = logical;
    std::size_t eq = line.find('=');
    if (eq != std::string_view::npos && Trim(line.substr(0, eq)) == name)
      value = std::string(Trim(line.substr(eq + 1)));
  };
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    std::string_view trimmed = Trim(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    if (line.front() == ' ' || line.front() == '\t') {
      if (!logical.empty()) logical.append(" ").append(trimmed);
      continue;
    }
    take();
    logical.assign(line);
  }
  take();
  return value;
}

}  // namespace mailgauge::utils
