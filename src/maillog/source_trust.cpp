/*
 * Decides whether a journal entry was written by Postfix, by comparing the writer's uid with
 * root's and with that of main.cf's mail_owner. The owner's name is taken from the file's text and
 * resolved through the user database; the uid found is then passed to the check of each entry,
 * which does no I/O.
 */
#include "maillog/source_trust.h"

#include <pwd.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "platform/log/line_logger.h"
#include "utils/file.h"
#include "utils/main_cf.h"

namespace mailgauge::maillog {
namespace {

constexpr std::string_view kDefaultOwner = "postfix";

bool IsUserName(std::string_view s) {
  return !s.empty() && s.size() <= 32 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  });
}

}  // namespace

std::string ParseMailOwner(std::string_view text) {
  std::optional<std::string> owner = utils::MainCfValue(text, "mail_owner");
  return owner && IsUserName(*owner) ? *owner : std::string(kDefaultOwner);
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
  // An unknown user gives return code 0 with a null result, so both are tested.
  if (::getpwnam_r(owner.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found)
    return std::nullopt;
  return found->pw_uid;
}

bool WrittenByPostfix(std::string_view uid, std::optional<uid_t> mail_owner) {
  if (uid.empty()) return false;
  uid_t value = 0;
  auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), value);
  // from_chars stops at the first non-digit without an error, so the end counts too: "89x" parses
  // as 89 and is refused.
  if (ec != std::errc() || end != uid.data() + uid.size()) return false;
  // An empty mail_owner equals no number, which leaves only root.
  return value == 0 || value == mail_owner;
}

}  // namespace mailgauge::maillog
