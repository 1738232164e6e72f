// Benchmark helper: moves messages through a spool the way Postfix does, at a
// set rate, under whatever queue already lies there.
//   churn run <root> <moves/s> <seconds> [new-domains]
//       each move, in turn: a new file in incoming/, renamed to active/, then
//       either renamed to deferred/<hash>/ with a delay log written to
//       defer/<hash>/, or removed; a deferred message taken back to active/
//       (its delay log removed); and a deferred message's delay log rewritten
//       and a recipient marked done in place. A deferred file's mtime is its
//       next try, minutes ahead, as the queue manager leaves it. Prints the
//       moves made. With new-domains, each message's recipient domain is one
//       never seen before, as in a spam run.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>

#include "../tests/support/queue_record.h"
#include "next_try.h"

namespace {

using testsupport::QueueRecord;

const char* const kHash[] = {"0", "1", "2", "3", "4", "5", "6", "7",
                             "8", "9", "A", "B", "C", "D", "E", "F"};

bool WriteFile(const std::string& path, const std::string& body, int flags = O_TRUNC) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600);
  if (fd < 0) return false;
  ssize_t n = ::write(fd, body.data(), body.size());
  ::close(fd);
  return n == static_cast<ssize_t>(body.size());
}

bool new_domains = false;

std::string Message(long id, long arrival) {
  std::string r =
      "u" + std::to_string(id) + "@churn" + std::to_string(new_domains ? id : id % 50) + ".example";
  return QueueRecord('C', "             308              12                1                0") +
         QueueRecord('T', std::to_string(arrival) + " 0") + QueueRecord('S', "s@example.org") +
         QueueRecord('R', r) + QueueRecord('R', "x" + std::to_string(id) + "@other.example") +
         QueueRecord('M', "") + std::string(300, 'x');
}

std::string Log(long id, int round) {
  static const char* const kStatuses[] = {"4.4.1", "4.7.0", "4.2.2", "4.4.2", "4.3.0"};
  return "\n<u" + std::to_string(id) + "@churn.example>: deferred\nrecipient=u" +
         std::to_string(id) + "@churn.example\nstatus=" + kStatuses[(id + round) % 5] + "\n\n";
}

struct Name {
  long id;
  std::string file;  // the queue ID
  std::string hash;
};

int Run(const std::string& root, long rate, double seconds) {
  for (const char* q : {"incoming", "active", "deferred", "defer"}) {
    ::mkdir((root + "/" + q).c_str(), 0755);
  }
  for (const char* h : kHash) {
    ::mkdir((root + "/deferred/" + h).c_str(), 0755);
    ::mkdir((root + "/defer/" + h).c_str(), 0755);
  }
  std::deque<Name> deferred;  // churn's own, oldest first
  long id = 0;
  long moves = 0;
  auto start = std::chrono::steady_clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  long now = static_cast<long>(::time(nullptr));
  while (std::chrono::steady_clock::now() < end) {
    // Ahead of the rate: sleep until it catches up.
    auto due = start + std::chrono::duration<double>(static_cast<double>(moves) /
                                                     static_cast<double>(rate));
    if (due > std::chrono::steady_clock::now()) std::this_thread::sleep_until(due);
    ++id;
    char file[32];
    std::snprintf(file, sizeof file, "C%011lX", id);
    Name n{id, file, kHash[id % 16]};
    std::string in = root + "/incoming/" + n.file;
    std::string act = root + "/active/" + n.file;
    if (!WriteFile(in, Message(id, now)) || ::rename(in.c_str(), act.c_str()) != 0) return 1;
    moves += 2;
    if (id % 3 == 0) {
      ::unlink(act.c_str());  // delivered
    } else {
      std::string def = root + "/deferred/" + n.hash + "/" + n.file;
      if (!WriteFile(root + "/defer/" + n.hash + "/" + n.file, Log(id, 0)) ||
          !bench::SetNextTry(act, ::time(nullptr) - now) ||
          ::rename(act.c_str(), def.c_str()) != 0) {
        return 1;
      }
      deferred.push_back(n);
    }
    ++moves;
    if (deferred.size() > 1000) {
      // The oldest comes back for another try and is delivered.
      Name old = deferred.front();
      deferred.pop_front();
      std::string def = root + "/deferred/" + old.hash + "/" + old.file;
      std::string back = root + "/active/" + old.file;
      ::unlink((root + "/defer/" + old.hash + "/" + old.file).c_str());
      if (::rename(def.c_str(), back.c_str()) == 0) ::unlink(back.c_str());
      moves += 2;
    }
    if (!deferred.empty()) {
      // Another try of one: its log rewritten, a recipient marked done.
      const Name& mid = deferred[static_cast<std::size_t>(id) % deferred.size()];
      WriteFile(root + "/defer/" + mid.hash + "/" + mid.file, Log(mid.id, static_cast<int>(id)));
      std::string def = root + "/deferred/" + mid.hash + "/" + mid.file;
      int fd = ::open(def.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) {
        std::string m = Message(mid.id, now);
        std::size_t at = m.find('R', m.find('S'));
        if (::pwrite(fd, "D", 1, static_cast<off_t>(at)) != 1) moves = -1;
        ::close(fd);
        if (!bench::SetNextTry(def, ::time(nullptr) - now)) moves = -1;
      }
      ++moves;
    }
  }
  std::printf("%ld\n", moves);
  return moves >= 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 5 || (argc == 6 && std::strcmp(argv[5], "new-domains") == 0)) &&
      std::strcmp(argv[1], "run") == 0) {
    new_domains = argc == 6;
    return Run(argv[2], std::atol(argv[3]), std::atof(argv[4]));
  }
  std::fprintf(stderr, "usage: churn run <root> <moves/s> <seconds> [new-domains]\n");
  return 2;
}
