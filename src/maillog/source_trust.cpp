#include "maillog/source_trust.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

namespace mailgauge::maillog {
namespace {

// Postfix's commands in command_directory that log as themselves; postlog
// is left out, since it logs whatever text its caller gives under any name.
constexpr std::array<std::string_view, 13> kCommands{
    "sendmail", "postdrop", "postqueue", "postsuper", "postfix",   "postalias", "postmap",
    "postcat",  "postconf", "postkick",  "postlock",  "postmulti", "mailq"};

constexpr std::string_view kBlank = " \t";

std::string_view Trim(std::string_view s) {
  std::size_t start = s.find_first_not_of(kBlank);
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(kBlank) - start + 1);
}

// The path without trailing slashes, when it is one this reader can trust.
bool UsablePath(std::string_view value) {
  return value.size() > 1 && value.front() == '/' && value.find('$') == std::string_view::npos &&
         value.find_first_of(kBlank) == std::string_view::npos;
}

}  // namespace

PostfixPrograms ParseMainCf(std::string_view text) {
  PostfixPrograms programs;
  // A logical line: one that starts without a blank, and those after it
  // that start with one.
  std::string logical;
  auto take = [&] {
    std::string_view line = logical;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    std::string_view key = Trim(line.substr(0, eq));
    std::string_view value = Trim(line.substr(eq + 1));
    while (value.size() > 1 && value.back() == '/') value.remove_suffix(1);
    if (!UsablePath(value)) return;
    if (key == "daemon_directory") programs.daemon_directory = value;
    if (key == "command_directory") programs.command_directory = value;
  };
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    std::string_view trimmed = Trim(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    if (line.front() == ' ' || line.front() == '\t') {
      logical.append(" ").append(trimmed);
      continue;
    }
    take();
    logical.assign(line);
  }
  take();
  return programs;
}

PostfixPrograms ReadPostfixPrograms(const std::string& main_cf) {
  std::ifstream in(main_cf);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return ParseMainCf(text.str());
}

bool WrittenByPostfix(std::string_view exe, std::string_view unit,
                      const PostfixPrograms& programs) {
  if (unit == "postfix.service" ||
      (unit.starts_with("postfix@") && unit.ends_with(".service") && unit.size() > 16)) {
    return true;
  }
  std::size_t slash = exe.rfind('/');
  if (slash == std::string_view::npos) return false;
  std::string_view dir = exe.substr(0, slash);
  std::string_view name = exe.substr(slash + 1);
  if (name.empty()) return false;
  if (dir == programs.daemon_directory) return true;
  return dir == programs.command_directory &&
         std::find(kCommands.begin(), kCommands.end(), name) != kCommands.end();
}

}  // namespace mailgauge::maillog
