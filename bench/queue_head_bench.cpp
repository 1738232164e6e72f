// Reading the arrival time of every queue file against the floor of the same
// system calls, in one run over one directory of queue files.
//   queue_head_bench <empty dir> [files=100000] [runs=5]
// Floor: openat, read of the head, close per file. Measured: ReadHead (which
// adds an fstat to refuse what is not a regular file), ParseArrivalTime and
// MessageAges::Add per file; and the floor with that fstat, to show what the
// check costs. Prints the median wall time of each and the ratios.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "spool/queue_file.h"

namespace {

using Clock = std::chrono::steady_clock;
using mailgauge::spool::ArrivalTime;

// A head shaped like Postfix 3.7's: the sizes record, the time record, then
// attributes and content.
std::string QueueFile(long i) {
  std::string sizes =
      "             308             289               1               0"
      "             308               0";
  std::string time = std::to_string(1797327000 + i % 86400) + " 122954";
  std::string out;
  out += 'C';
  out += static_cast<char>(sizes.size());
  out += sizes;
  out += 'T';
  out += static_cast<char>(time.size());
  out += time;
  out += std::string(400, 'N');
  return out;
}

template <class F>
double Median(int runs, F f) {
  std::vector<double> t;
  for (int r = 0; r < runs; ++r) {
    auto start = Clock::now();
    f();
    t.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <empty dir> [files] [runs]\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  long files = argc > 2 ? std::atol(argv[2]) : 100000;
  int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  std::vector<std::string> names;
  for (long i = 0; i < files; ++i) {
    names.push_back(std::to_string(i));
    std::string path = dir + "/" + names.back();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
      std::perror(path.c_str());
      return 1;
    }
    std::string content = QueueFile(i);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    std::perror(dir.c_str());
    return 1;
  }
  char buf[mailgauge::spool::kQueueFileHeadBytes];
  long sink = 0;

  double floor = Median(runs, [&] {
    for (const std::string& n : names) {
      int fd = ::openat(dfd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      sink += ::read(fd, buf, sizeof buf);
      ::close(fd);
    }
  });
  double with_fstat = Median(runs, [&] {
    for (const std::string& n : names) {
      int fd = ::openat(dfd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) sink += ::read(fd, buf, sizeof buf);
      ::close(fd);
    }
  });
  const ArrivalTime now{std::chrono::seconds(1797500000)};
  std::uint64_t counted = 0;
  double measured = Median(runs, [&] {
    mailgauge::spool::MessageAges ages(now);
    for (const std::string& n : names) {
      platform::Result<std::size_t> got = mailgauge::spool::ReadHead(dfd, n.c_str(), buf);
      if (!got.ok()) continue;
      platform::Result<ArrivalTime> t = mailgauge::spool::ParseArrivalTime({buf, got.value()});
      if (t.ok()) ages.Add(t.value());
    }
    counted = ages.count();
  });
  ::close(dfd);
  std::printf("%-8s %10s %10s %10s %8s %8s %s\n", "files", "floor_s", "fstat_s", "ages_s",
              "ages/fl", "fstat/fl", "aged");
  std::printf("%-8ld %10.6f %10.6f %10.6f %8.2f %8.2f %llu%s\n", files, floor, with_fstat, measured,
              measured / floor, with_fstat / floor, static_cast<unsigned long long>(counted),
              sink < 0 ? " (read errors)" : "");
  return counted == static_cast<std::uint64_t>(files) ? 0 : 1;
}
