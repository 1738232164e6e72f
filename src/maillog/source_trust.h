// Who may write the journal entries that count: processes of root and of
// Postfix's mail_owner, by the _UID the journal takes from the kernel's
// credentials of the writer. No process can choose its uid as the journal
// sees it, not even in a user namespace of its own, whereas _EXE follows a
// copied binary mounted where Postfix's was, _SYSTEMD_UNIT holds a user's
// .forward pipe or pipe(8) command, and a short-lived command is gone before
// the journal reads its _EXE.
//
//   std::optional<uid_t> owner = ReadMailOwnerUid("/etc/postfix/main.cf");
//   bool ours = WrittenByPostfix(entry.uid, owner);
//
// Thread-compatible: read once at start, then only read.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace mailgauge::maillog {

// mail_owner of main.cf's text: "postfix" when it is not set, or not set to
// a plain user name (a `$` reference this reader does not expand).
std::string ParseMailOwner(std::string_view main_cf_text);
// The uid of main.cf's mail_owner (of "postfix" when main.cf is missing);
// none when that user does not exist. A main.cf that cannot be read is said
// in one line on standard error.
std::optional<uid_t> ReadMailOwnerUid(const std::string& main_cf);

// `uid` (the entry's _UID, in decimal) is root's or `mail_owner`'s.
bool WrittenByPostfix(std::string_view uid, std::optional<uid_t> mail_owner);

}  // namespace mailgauge::maillog
