// Benchmark helper for queue scans.
//   spool_tool make <root> <files>   spread <files> small files over the five queues
//   spool_tool floor <root> [runs] [passes]
//                                    the system calls of a scrape on one thread:
//                                    each queue listed `passes` times (default 1;
//                                    2 is what a scrape did while count and size
//                                    listed apart) with getdents64 + fstatat;
//                                    prints the median wall time in seconds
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
#include <string>
#include <vector>

namespace {

const char* const kQueues[] = {"maildrop", "hold", "incoming", "active", "defer"};

int Make(const std::string& root, long files) {
  for (const char* q : kQueues) {
    std::string dir = root + "/" + q;
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      std::perror(dir.c_str());
      return 1;
    }
  }
  char body[512];
  std::memset(body, 'x', sizeof body);
  for (long i = 0; i < files; ++i) {
    char path[4096];
    std::snprintf(path, sizeof path, "%s/%s/%08lX", root.c_str(), kQueues[i % 5], i);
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

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "make") == 0) return Make(argv[2], std::atol(argv[3]));
  if (argc >= 3 && std::strcmp(argv[1], "floor") == 0) {
    return Floor(argv[2], argc >= 4 ? std::atoi(argv[3]) : 5, argc >= 5 ? std::atoi(argv[4]) : 1);
  }
  std::fprintf(stderr, "usage: spool_tool make <root> <files> | floor <root> [runs] [passes]\n");
  return 2;
}
