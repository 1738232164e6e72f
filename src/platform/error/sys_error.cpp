/*
 * Builds a failed system call's error text in one reserved string, then moves it into an Error
 * with errnum as code.
 */
#include "platform/error/sys_error.h"

#include <string>

#include "platform/error/errno_text.h"

namespace platform {

Error SysError(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  text.reserve(op.size() + path.size() + 40);
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(errnum));
  return Error::FromErrno(std::move(text), errnum);
}

}  // namespace platform
