// The text of an operating-system error number, as every message of the
// daemon shows it: lower-case first letter ("no such file or directory"),
// acronyms kept ("EOF" stays as it is).
//
//   platform::ErrnoText(ENOENT)  // "no such file or directory"
//
// Thread-safe (strerror_r).
#pragma once

#include <string>

namespace platform {

std::string ErrnoText(int errnum);

}  // namespace platform
