// Runs a piece of a test with a tiny tmpfs mounted on a directory, to meet a
// full disk for real. The mount lives in a private mount namespace of a
// forked child, so nothing outside the child sees it and nothing is left
// behind; the child's result comes back as text.
//
//   testsupport::TmpfsRun run = testsupport::OnTinyTmpfs(dir, "8k", [&] { return "..."; });
//   if (run.unsupported) GTEST_SKIP() << run.text;  // only without root and user namespaces
//
// As root (CI) the child only needs a mount namespace; otherwise it first
// becomes root of a user namespace of its own.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace testsupport {

struct TmpfsRun {
  bool unsupported = false;  // no namespace or mount could be had: `text` says why
  bool exited = false;       // the child ran `body` to its end
  std::string text;          // what `body` returned
};

namespace internal {

inline bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

inline bool WriteFileText(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, text);
  ::close(fd);
  return ok;
}

// In the child: a mount namespace (and, without root, a user namespace where
// the child is root) with `dir` covered by a tmpfs of `size`.
inline std::string EnterTmpfs(const std::string& dir, const std::string& size) {
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (uid != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      return std::string("unshare user and mount namespaces: ") + std::strerror(errno);
    }
    if (!WriteFileText("/proc/self/setgroups", "deny") ||
        !WriteFileText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteFileText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return std::string("map user namespace ids: ") + std::strerror(errno);
    }
  } else if (::unshare(CLONE_NEWNS) != 0) {
    return std::string("unshare mount namespace: ") + std::strerror(errno);
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("make mounts private: ") + std::strerror(errno);
  }
  std::string options = "size=" + size + ",mode=0755";
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    return std::string("mount tmpfs: ") + std::strerror(errno);
  }
  return "";
}

}  // namespace internal

// Forks; the child mounts a tmpfs of `size` (a mount option such as "8k") on
// the existing directory `dir`, runs `body` and hands back its text.
inline TmpfsRun OnTinyTmpfs(const std::string& dir, const std::string& size,
                            const std::function<std::string()>& body) {
  TmpfsRun run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    run.text = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    run.text = std::string("fork: ") + std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return run;
  }
  if (pid == 0) {
    ::close(fds[0]);
    std::string failure = internal::EnterTmpfs(dir, size);
    if (!failure.empty()) {
      internal::WriteAll(fds[1], failure);
      ::_exit(3);
    }
    internal::WriteAll(fds[1], body());
    ::_exit(0);
  }
  ::close(fds[1]);
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.unsupported = WIFEXITED(status) && WEXITSTATUS(status) == 3;
  return run;
}

}  // namespace testsupport
