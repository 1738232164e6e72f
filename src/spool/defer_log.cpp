/*
 * Cuts the text of a delay log into records at blank lines and hands the caller one status for
 * each, in file order. A status is a view into that text or the unknown constant, so nothing is
 * copied and a view lasts no longer than the text. A malformed code is not passed on: its record
 * counts as unknown.
 */
#include "spool/defer_log.h"

namespace mailgauge::spool {
namespace {

bool IsDigits(std::string_view s, std::size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The status of one record: the value of its first "status=" line.
std::string_view RecordStatus(std::string_view record) {
  constexpr std::string_view kKey = "status=";
  while (!record.empty()) {
    std::size_t eol = record.find('\n');
    std::string_view line = record.substr(0, eol);
    if (line.starts_with(kKey)) {
      line.remove_prefix(kKey.size());
      // The first status line decides, even when its value is no code: later ones are not tried.
      return IsStatusCode(line) ? line : kUnknownStatus;
    }
    if (eol == std::string_view::npos) break;
    record.remove_prefix(eol + 1);
  }
  return kUnknownStatus;
}

}  // namespace

bool IsStatusCode(std::string_view code) {
  if (code.size() < 5 || (code[0] != '2' && code[0] != '4' && code[0] != '5') || code[1] != '.') {
    return false;
  }
  code.remove_prefix(2);
  std::size_t dot = code.find('.');
  if (dot == std::string_view::npos) return false;
  return IsDigits(code.substr(0, dot), 3) && IsDigits(code.substr(dot + 1), 3);
}

void ForEachStatus(std::string_view text, bool whole,
                   const std::function<void(std::string_view status)>& status) {
  while (!text.empty()) {
    std::size_t end = text.find("\n\n");
    if (end == std::string_view::npos && !whole) return;
    std::string_view record = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 2);
    while (record.starts_with('\n')) record.remove_prefix(1);
    if (!record.empty()) status(RecordStatus(record));
  }
}

}  // namespace mailgauge::spool
