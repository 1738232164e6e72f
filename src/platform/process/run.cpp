/*
 * Runs a child process with its output on a pipe and collects that output under one deadline.
 * RunProgram spawns the child, then alternates poll and read until end of file, a limit or an
 * error. Reap then collects the exit status, using whatever time is left or killing at once after
 * a failure. The status is judged only after that, so an error on the reading side takes
 * precedence over how the child ended.
 */
#include "platform/process/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error/errno_text.h"
#include "platform/error/sys_error.h"
#include "platform/error/unique_fd.h"

extern char** environ;

namespace platform::process {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds down and never goes below zero, because poll takes a negative timeout as "wait forever".
// With 0.9 ms left it gives 0, and poll only checks.
int MillisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Reaps `pid`, killing it first when it outlives `deadline`. Its wait status,
// and whether it had to be killed.
std::pair<int, bool> Reap(pid_t pid, Clock::time_point deadline) {
  int status = 0;
  // The child has closed its output: it is ending, so a short poll suffices.
  while (Clock::now() < deadline) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // An error other than EINTR also ends the wait, since trying again would not help.
    if (r == pid || (r < 0 && errno != EINTR)) return {status, false};
    timespec pause{0, 5'000'000};
    ::nanosleep(&pause, nullptr);
  }
  ::kill(pid, SIGKILL);
  // After SIGKILL the wait may block. It is repeated when a signal interrupts it, so that no
  // zombie is left.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {status, true};
}

}  // namespace

Result<std::string> RunProgram(const std::vector<std::string>& argv, Limits limits) {
  if (argv.empty()) return Error("run: no program given");
  const std::string& program = argv.front();
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of programs started by other threads at the same moment.
  if (::pipe2(fds, O_CLOEXEC) != 0) return SysError("pipe for", program, errno);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The duplicate made by dup2 does not carry the close-on-exec flag, so the child keeps its
  // standard output while the original descriptor closes.
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The caller's blocked and handled signals are its own business.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The argument array borrows the strings of `argv`, which outlive the spawn call. The const_cast
  // only meets the C signature.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's copy must go before reading starts. While it is open, the pipe has a writer and
  // read would never report end of file.
  write_end.reset();
  // posix_spawn returns the error number instead of setting errno.
  if (spawned != 0) return SysError("run", program, spawned);

  const Clock::time_point deadline = Clock::now() + limits.timeout;
  std::string out;
  std::string failure;
  char buf[4096];
  for (;;) {
    // The deadline is fixed, so the wait shrinks on each round and a child that trickles output
    // cannot extend it.
    pollfd p{read_end.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, MillisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      failure = ready == 0 ? "did not finish in time" : "poll: " + ErrnoText(errno);
      break;
    }
    ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = "read: " + ErrnoText(errno);
      break;
    }
    if (n == 0) break;
    // Checked before appending, so `out` never exceeds the limit. With a limit of 256 and 200
    // bytes held, 56 more are accepted and 57 fail.
    if (out.size() + static_cast<std::size_t>(n) > limits.max_output) {
      failure = "wrote more than " + std::to_string(limits.max_output) + " bytes";
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  read_end.reset();
  // After a failure the deadline is already now, so Reap skips its polling and kills straight
  // away.
  auto [status, killed] = Reap(pid, failure.empty() ? deadline : Clock::now());
  // A child can close its output and keep running. It then passes the read loop and is caught
  // here.
  if (failure.empty() && killed) failure = "did not finish in time";
  if (!failure.empty()) return Error("run " + program + ": " + failure);
  if (WIFSIGNALED(status)) {
    return Error("run " + program + ": ended by signal " + std::to_string(WTERMSIG(status)));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Error("run " + program + ": exit status " + std::to_string(WEXITSTATUS(status)));
  }
  return out;
}

}  // namespace platform::process
