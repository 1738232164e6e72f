#include "maillog/source_trust.h"

#include <pwd.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "platform/log/line_logger.h"
#include "utils/file.h"

namespace mailgauge::maillog {
namespace {

constexpr std::string_view kBlank = " \t";
constexpr std::string_view kDefaultOwner = "postfix";

std::string_view Trim(std::string_view s) {
  std::size_t start = s.find_first_not_of(kBlank);
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(kBlank) - start + 1);
}

bool IsUserName(std::string_view s) {
  return !s.empty() && s.size() <= 32 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  });
}

}  // namespace

std::string ParseMailOwner(std::string_view text) {
  std::string owner(kDefaultOwner);
  // A logical line: one that starts without a blank, and those after it
  // that start with one.
  std::string logical;
  auto take = [&] {
    std::string_view line = logical;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || Trim(line.substr(0, eq)) != "mail_owner") return;
    std::string_view value = Trim(line.substr(eq + 1));
    if (IsUserName(value)) owner = value;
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
  return owner;
}

std::optional<uid_t> ReadMailOwnerUid(const std::string& main_cf) {
  std::string owner(kDefaultOwner);
  if (utils::FileExists(main_cf)) {
    platform::Result<std::string> text = utils::ReadFile(main_cf);
    if (text.ok()) {
      owner = ParseMailOwner(text.value());
    } else {
      platform::log::PrintLine(
          fmt::format("maillog: {}; journal entries count as Postfix's from root and {}",
                      text.error().message(), owner));
    }
  }
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buffer(16 * 1024);
  if (::getpwnam_r(owner.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found)
    return std::nullopt;
  return found->pw_uid;
}

bool WrittenByPostfix(std::string_view uid, std::optional<uid_t> mail_owner) {
  if (uid.empty()) return false;
  uid_t value = 0;
  auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), value);
  if (ec != std::errc() || end != uid.data() + uid.size()) return false;
  return value == 0 || value == mail_owner;
}

}  // namespace mailgauge::maillog
