// The error of a failed system call, in the form every message of the daemon
// uses: "<op> <path>: <errno text>", carrying the error number.
//
//   if (fd < 0) return platform::SysError("open", path, errno);
//   // "open /var/spool/postfix/hold: permission denied"
//
// Thread-safe.
#pragma once

#include <string_view>

#include "platform/error/error.h"

namespace platform {

Error SysError(std::string_view op, std::string_view path, int errnum);

}  // namespace platform
