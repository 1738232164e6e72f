// Captures what a test writes to a file descriptor (standard error, say) by
// pointing it at a temporary file for the capture's lifetime.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace testsupport {

class CaptureFd {
 public:
  explicit CaptureFd(int fd = STDERR_FILENO) : fd_(fd) {
    char name[] = "/tmp/capture-XXXXXX";
    file_ = ::mkstemp(name);
    ::unlink(name);
    std::fflush(nullptr);
    saved_ = ::dup(fd_);
    ::dup2(file_, fd_);
  }
  ~CaptureFd() {
    Restore();
    ::close(file_);
  }
  CaptureFd(const CaptureFd&) = delete;
  CaptureFd& operator=(const CaptureFd&) = delete;

  // Everything written so far.
  std::string Text() {
    std::fflush(nullptr);
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(file_, buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

  void Restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int fd_;
  int file_ = -1;
  int saved_ = -1;
};

}  // namespace testsupport
