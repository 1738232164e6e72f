// Who may write the journal entries that count: Postfix's own programs, as
// the journal's trusted fields (_EXE, _SYSTEMD_UNIT) name them, which no
// client can set. `logger -t postfix/smtp` or `postlog` (which writes any
// text under any name) are not among them.
//
//   PostfixPrograms programs = ReadPostfixPrograms("/etc/postfix/main.cf");
//   bool ours = WrittenByPostfix(entry.exe, entry.unit, programs);
//
// Thread-compatible: read once at start, then only read.
#pragma once

#include <string>
#include <string_view>

namespace mailgauge::maillog {

struct PostfixPrograms {
  std::string daemon_directory = "/usr/lib/postfix/sbin";  // Debian's default
  std::string command_directory = "/usr/sbin";
};

// `daemon_directory` and `command_directory` of main.cf's text; a value that
// is not an absolute path without `$` (a reference this reader does not
// expand) keeps the default.
PostfixPrograms ParseMainCf(std::string_view text);
// The same from a file; the defaults when it cannot be read.
PostfixPrograms ReadPostfixPrograms(const std::string& main_cf);

// An executable directly in daemon_directory, one of Postfix's commands in
// command_directory that log, or a process of a Postfix unit
// (postfix.service, postfix@<instance>.service).
bool WrittenByPostfix(std::string_view exe, std::string_view unit, const PostfixPrograms& programs);

}  // namespace mailgauge::maillog
