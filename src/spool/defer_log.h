// The delay logs of Postfix's defer/ directory: one per deferred message, a
// record per recipient, records apart by a blank line, each a line of text
// and then "name=value" lines, among them the DSN status:
//
//   <rcpt@example.com>: connect to mx.example.com[192.0.2.1]:25: Connection refused
//   recipient=rcpt@example.com
//   status=4.4.1
//   ...
//
//   ForEachStatus(text, whole, [&](std::string_view status) { counts.Add(status); });
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace mailgauge::spool {

// What is read of one log: the records of more than a hundred recipients.
// The records past it are not counted.
inline constexpr std::size_t kDeferLogBytes = 16 * 1024;

// The status of a record whose "status=" is missing or not a DSN code.
inline constexpr std::string_view kUnknownStatus = "unknown";

// Whether `code` is an enhanced status code: class 2, 4 or 5, subject and
// detail of 1 to 3 digits each ("4.7.0").
bool IsStatusCode(std::string_view code);

// Calls `status` once per record of `text`, the start of a log, with its
// status code or kUnknownStatus. Unless `whole` (the text is the entire file),
// the last record may be cut short and is left out.
void ForEachStatus(std::string_view text, bool whole,
                   const std::function<void(std::string_view status)>& status);

}  // namespace mailgauge::spool
