// Benchmark helper for the domain and status figures.
//   domain_spool make <root> <messages> <domains> [planted] [logs]
//       <root>/deferred/0 ... F: <messages> queue files, each with two pending
//       recipients and one done. Message i goes to domain d<i % domains> and
//       d<(i * 7 + 1) % domains>, unless i % 100 < planted, when its only
//       pending recipient is at planted<i % 100>.example (so each planted
//       domain holds 1% of the messages); its mtime is its next try, minutes
//       ahead, as the queue manager leaves it. With logs (1), a delay log per
//       message in <root>/defer/0 ... F, a record per pending recipient, its
//       status one of five.
//   domain_spool floor <root> [runs]
//       one thread: getdents64 + fstatat over deferred/ and defer/ and their
//       subdirectories, and openat, one read of 16 KiB and close of each
//       regular file; prints the median wall time in seconds
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "../tests/support/queue_record.h"
#include "next_try.h"

namespace {

using testsupport::QueueRecord;

const char* const kHash[] = {"0", "1", "2", "3", "4", "5", "6", "7",
                             "8", "9", "A", "B", "C", "D", "E", "F"};
const char* const kStatuses[] = {"4.4.1", "4.7.0", "4.2.2", "4.0.0", "4.4.2"};

bool MakeDirs(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  for (const char* h : kHash) {
    std::string sub = dir + "/" + h;
    if (::mkdir(sub.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool WriteFile(const std::string& path, const std::string& body) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(path.c_str());
    return false;
  }
  ssize_t n = ::write(fd, body.data(), body.size());
  ::close(fd);
  return n == static_cast<ssize_t>(body.size());
}

int Make(const std::string& root, long messages, long domains, long planted, bool logs) {
  if (!MakeDirs(root + "/deferred") || (logs && !MakeDirs(root + "/defer"))) {
    std::perror(root.c_str());
    return 1;
  }
  long now = static_cast<long>(::time(nullptr));
  for (long i = 0; i < messages; ++i) {
    std::vector<std::string> rcpts;
    if (i % 100 < planted) {
      rcpts.push_back("user@planted" + std::to_string(i % 100) + ".example");
    } else {
      rcpts.push_back("a" + std::to_string(i) + "@d" + std::to_string(i % domains) + ".example");
      rcpts.push_back("b" + std::to_string(i) + "@d" + std::to_string((i * 7 + 1) % domains) +
                      ".example");
    }
    long age = (i * 37) % 100000;
    std::string file =
        QueueRecord('C', "             308              12                1                0") +
        QueueRecord('T', std::to_string(now - age) + " 0") +
        QueueRecord('A', "rewrite_context=local") + QueueRecord('S', "sender@example.org");
    std::string log;
    for (const std::string& r : rcpts) {
      file += QueueRecord('O', r) + QueueRecord('R', r);
      log += "\n<" + r + ">: deferred\nrecipient=" + r +
             "\noffset=100\nstatus=" + kStatuses[i % 5] + "\naction=delayed\nreason=deferred\n\n";
    }
    file += QueueRecord('D', "done@delivered.example") + QueueRecord('M', "") +
            QueueRecord('N', "Subject: bench") +
            std::string(200 + static_cast<std::size_t>(i % 800), 'x');
    char name[64];
    std::snprintf(name, sizeof name, "/%s/%08lX", kHash[i % 16], i);
    std::string path = root + "/deferred" + name;
    if (!WriteFile(path, file)) return 1;
    if (!bench::SetNextTry(path, age)) {
      std::perror(path.c_str());
      return 1;
    }
    if (logs && !WriteFile(root + "/defer" + name, log)) return 1;
  }
  return 0;
}

std::int64_t Walk(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  alignas(struct dirent64) char buf[32 * 1024];
  static char head[16 * 1024];
  std::int64_t count = 0;
  for (;;) {
    ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf + off);
      off += d->d_reclen;
      if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
      struct stat st;
      if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        count += Walk(dir + "/" + d->d_name);
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      ++count;
      int f = ::openat(fd, d->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (f >= 0) {
        if (::read(f, head, sizeof head) < 0) count = -1;
        ::close(f);
      }
    }
  }
  ::close(fd);
  return count;
}

int Floor(const std::string& root, int runs) {
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    auto start = std::chrono::steady_clock::now();
    Walk(root + "/deferred");
    Walk(root + "/defer");
    times.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  std::printf("%.6f\n", times[times.size() / 2]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 4 && args[0] == "make") {
    return Make(args[1], std::atol(args[2].c_str()), std::atol(args[3].c_str()),
                args.size() > 4 ? std::atol(args[4].c_str()) : 0,
                args.size() > 5 && args[5] == "1");
  }
  if (args.size() >= 2 && args[0] == "floor") {
    return Floor(args[1], args.size() > 2 ? std::atoi(args[2].c_str()) : 5);
  }
  std::fprintf(stderr,
               "usage: domain_spool make <root> <messages> <domains> [planted] [logs]\n"
               "       domain_spool floor <root> [runs]\n");
  return 2;
}
