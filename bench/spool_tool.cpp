// Benchmark helper for queue scans.
//   spool_tool make <root> <files> [active-percent]
//                                    <files> small files over the five queues:
//                                    active-percent of them (default 20, an even
//                                    spread) in active, the rest spread evenly over
//                                    maildrop, hold, incoming and defer
//   spool_tool floor <root> [runs] [passes]
//                                    the system calls of a scrape on one thread:
//                                    each queue listed `passes` times (default 1;
//                                    2 is what a scrape did while count and size
//                                    listed apart) with getdents64 + fstatat;
//                                    prints the median wall time in seconds
//   spool_tool make-queue <root> <files> [hashed]
//                                    queue files with size and time records: spread
//                                    over the five queues, or (hashed) over
//                                    deferred/0 ... deferred/F, each mtime
//                                    its next try, minutes ahead
//   spool_tool floor-heads <root> [runs]
//                                    one thread: list maildrop, hold, incoming and
//                                    active, and open, read 512 bytes of and close
//                                    each regular file; list defer; median seconds
//   spool_tool floor-walk <root>/<queue> [runs]
//                                    one thread: getdents64 + fstatat over the
//                                    queue and its subdirectories; median seconds
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

const char* const kQueues[] = {"maildrop", "hold", "incoming", "active", "defer"};

// Within every 100 files, the first `active_percent` go to active: a lopsided
// spool keeps its share at any size, not only on average.
int Make(const std::string& root, long files, long active_percent) {
  const char* const others[] = {"maildrop", "hold", "incoming", "defer"};
  for (const char* q : kQueues) {
    std::string dir = root + "/" + q;
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      std::perror(dir.c_str());
      return 1;
    }
  }
  char body[512];
  std::memset(body, 'x', sizeof body);
  long rest = 0;
  for (long i = 0; i < files; ++i) {
    const char* queue = i % 100 < active_percent ? "active" : others[rest++ % 4];
    char path[4096];
    std::snprintf(path, sizeof path, "%s/%s/%08lX", root.c_str(), queue, i);
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::perror(path);
      return 1;
    }
    ssize_t n = ::write(fd, body, 100 + static_cast<std::size_t>(i % 400));
    ::close(fd);
    if (n < 0) return 1;
  }
  return 0;
}

std::int64_t ScanOnce(const std::string& dir, std::int64_t* size) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  alignas(struct dirent64) char buf[32 * 1024];
  std::int64_t count = 0;
  for (;;) {
    ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf + off);
      off += d->d_reclen;
      if (d->d_type == DT_DIR) continue;
      struct stat st;
      if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
      ++count;
      *size += st.st_size;
    }
  }
  ::close(fd);
  return count;
}

int Floor(const std::string& root, int runs, int passes) {
  std::vector<double> times;
  std::int64_t total = 0;
  for (int r = 0; r < runs; ++r) {
    auto start = std::chrono::steady_clock::now();
    for (int pass = 0; pass < passes; ++pass) {
      for (const char* q : kQueues) {
        std::int64_t size = 0;
        total += ScanOnce(root + "/" + q, &size);
      }
    }
    times.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  std::printf("%.6f\n", times[times.size() / 2]);
  return total >= 0 ? 0 : 1;
}

// A queue file's head: the size record, then the time record, then content.
std::string QueueFile(long arrival, std::size_t body) {
  return testsupport::QueueRecord(
             'C', "             308              12                1                0") +
         testsupport::QueueRecord('T', std::to_string(arrival) + " 0") + std::string(body, 'M');
}

int MakeQueue(const std::string& root, long files, bool hashed) {
  std::vector<std::string> dirs;
  if (hashed) {
    ::mkdir((root + "/deferred").c_str(), 0755);
    for (const char* h :
         {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "A", "B", "C", "D", "E", "F"}) {
      dirs.push_back(root + "/deferred/" + h);
    }
  } else {
    for (const char* q : kQueues) dirs.push_back(root + "/" + q);
  }
  for (const std::string& d : dirs) {
    if (::mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) {
      std::perror(d.c_str());
      return 1;
    }
  }
  long now = static_cast<long>(::time(nullptr));
  for (long i = 0; i < files; ++i) {
    char path[4096];
    std::snprintf(path, sizeof path, "%s/%08lX",
                  dirs[static_cast<std::size_t>(i) % dirs.size()].c_str(), i);
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::perror(path);
      return 1;
    }
    long age = (i * 37) % 100000;
    std::string body = QueueFile(now - age, 100 + static_cast<std::size_t>(i % 400));
    ssize_t n = ::write(fd, body.data(), body.size());
    ::close(fd);
    if (n < 0) return 1;
    if (hashed && !bench::SetNextTry(path, age)) {
      std::perror(path);
      return 1;
    }
  }
  return 0;
}

// getdents64 + fstatat over `dir`; with `heads`, open/read/close each regular
// file; with `descend`, the same below every real subdirectory.
std::int64_t Walk(const std::string& dir, bool heads, bool descend) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  alignas(struct dirent64) char buf[32 * 1024];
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
        if (descend) count += Walk(dir + "/" + d->d_name, heads, true);
        continue;
      }
      ++count;
      if (heads && S_ISREG(st.st_mode)) {
        int f = ::openat(fd, d->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (f >= 0) {
          char head[512];
          if (::read(f, head, sizeof head) < 0) count = -1;
          ::close(f);
        }
      }
    }
  }
  ::close(fd);
  return count;
}

template <class F>
int Median(int runs, F&& once) {
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    auto start = std::chrono::steady_clock::now();
    once();
    times.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  std::printf("%.6f\n", times[times.size() / 2]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "make") == 0) {
    long active_percent = argc >= 5 ? std::atol(argv[4]) : 20;
    if (active_percent < 0 || active_percent > 100) {
      std::fprintf(stderr, "spool_tool make: active-percent must be 0 to 100\n");
      return 2;
    }
    return Make(argv[2], std::atol(argv[3]), active_percent);
  }
  if (argc >= 3 && std::strcmp(argv[1], "floor") == 0) {
    return Floor(argv[2], argc >= 4 ? std::atoi(argv[3]) : 5, argc >= 5 ? std::atoi(argv[4]) : 1);
  }
  if (argc >= 4 && std::strcmp(argv[1], "make-queue") == 0) {
    return MakeQueue(argv[2], std::atol(argv[3]), argc >= 5 && std::strcmp(argv[4], "hashed") == 0);
  }
  int runs = argc >= 4 ? std::atoi(argv[3]) : 5;
  if (argc >= 3 && std::strcmp(argv[1], "floor-heads") == 0) {
    std::string root = argv[2];
    return Median(runs, [&root] {
      for (const char* q : {"maildrop", "hold", "incoming", "active"})
        Walk(root + "/" + q, true, false);
      Walk(root + "/defer", false, false);
    });
  }
  if (argc >= 3 && std::strcmp(argv[1], "floor-walk") == 0) {
    std::string dir = argv[2];
    return Median(runs, [&dir] { Walk(dir, false, true); });
  }
  std::fprintf(stderr,
               "usage: spool_tool make <root> <files> [active-percent] |\n"
               "       floor <root> [runs] [passes] |\n"
               "       make-queue <root> <files> [hashed] | floor-heads <root> [runs] |\n"
               "       floor-walk <dir> [runs]\n");
  return 2;
}
