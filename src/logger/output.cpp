#include "logger/output.h"

#include <unistd.h>

#include <cerrno>

#include "platform/log/log.h"

namespace mailgauge::logger {

void LogOutput(std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // standard output gone: the log copy below still counts
    done += static_cast<std::size_t>(n);
  }
  platform::log::Info(text);
}

}  // namespace mailgauge::logger
