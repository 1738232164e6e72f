/*
 * Runs a real Watcher against temporary directories and checks which inotify events its callbacks
 * receive. The watcher calls back from a thread of its own, so a recorder gathers events and ticks
 * under a mutex and the tests read copies. Tests about events change the directory, call Sync, and
 * only then look at what was recorded. The others cover refused descriptors, waking, stopping, and
 * a callback that throws.
 */
#include "platform/watch/watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../support/temp_dir.h"

namespace platform::watch {
namespace {

// A copy of an event that owns its name, so it can be read after the callback has returned.
struct Seen {
  std::uint32_t mask;
  std::uint32_t cookie;
  std::string name;
};

// The callbacks hold a pointer to this object, so it must outlive the watcher. The tests declare
// it first, and locals are destroyed in reverse order.
class Recorder {
 public:
  Watcher::Callbacks Callbacks() {
    return {[this](const Event& e) {
              std::lock_guard lock(mu_);
              seen_.push_back({e.mask, e.cookie, std::string(e.name)});
            },
            {},
            [this] {
              std::lock_guard lock(mu_);
              ++ticks_;
              // The tick returns when the next one is due. An hour is far beyond a test's run, so
              // a second tick can be put down to Wake.
              return Watcher::Clock::now() + std::chrono::hours(1);
            }};
  }
  std::vector<Seen> All() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int Ticks() {
    std::lock_guard lock(mu_);
    return ticks_;
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
  int ticks_ = 0;
};

// Tests one bit because a mask can carry others, such as IN_ISDIR beside IN_CREATE. The result
// points into the vector passed in and is valid only while that vector lives unchanged; null means
// no match.
const Seen* Find(const std::vector<Seen>& seen, std::uint32_t bit, const std::string& name) {
  for (const Seen& s : seen) {
    if ((s.mask & bit) && s.name == name) return &s;
  }
  return nullptr;
}

TEST(WatcherTest, EventsQueuedBeforeSyncAreHandedOverWhenItReturns) {
  testsupport::TempDir dir;
  Recorder rec;
  Result<std::unique_ptr<Watcher>> w = Watcher::Start(rec.Callbacks());
  ASSERT_TRUE(w.ok()) << w.error().message();
  UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(w.value()->AddFd(fd.get()).ok());

  dir.Write("a", "x");
  ASSERT_EQ(std::rename(dir.Path("a").c_str(), dir.Path("b").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.Path("sub").c_str(), 0700), 0);
  ASSERT_EQ(::unlink(dir.Path("b").c_str()), 0);
  // The 30 seconds are an upper limit, not a wait. Without this call the events might still be
  // queued when they are read below.
  ASSERT_TRUE(w.value()->Sync(std::chrono::seconds(30)));

  std::vector<Seen> seen = rec.All();
  EXPECT_TRUE(Find(seen, IN_CREATE, "a"));
  EXPECT_TRUE(Find(seen, IN_CLOSE_WRITE, "a"));
  const Seen* from = Find(seen, IN_MOVED_FROM, "a");
  const Seen* to = Find(seen, IN_MOVED_TO, "b");
  ASSERT_TRUE(from && to);
  // The kernel gives both halves of a rename the same nonzero cookie, which is how a reader pairs
  // the old name with the new one.
  EXPECT_EQ(from->cookie, to->cookie);
  EXPECT_NE(from->cookie, 0u);
  const Seen* sub = Find(seen, IN_CREATE, "sub");
  ASSERT_TRUE(sub);
  EXPECT_TRUE(sub->mask & IN_ISDIR);
  EXPECT_TRUE(Find(seen, IN_DELETE, "b"));
}

// The watch follows the directory it was given, not the path: the directory
// renamed away still reports, and says it moved.
TEST(WatcherTest, WatchesTheOpenDirectoryNotItsPath) {
  testsupport::TempDir dir;
  ASSERT_EQ(::mkdir(dir.Path("q").c_str(), 0700), 0);
  Recorder rec;
  Result<std::unique_ptr<Watcher>> w = Watcher::Start(rec.Callbacks());
  ASSERT_TRUE(w.ok());
  UniqueFd fd(::open(dir.Path("q").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(w.value()->AddFd(fd.get()).ok());
  ASSERT_EQ(std::rename(dir.Path("q").c_str(), dir.Path("moved").c_str()), 0);
  // The old path now names a different directory, so a watcher that went by path would report
  // "new" instead of "old".
  ASSERT_EQ(::mkdir(dir.Path("q").c_str(), 0700), 0);
  dir.Write("q/new", "x");
  dir.Write("moved/old", "x");
  ASSERT_TRUE(w.value()->Sync(std::chrono::seconds(30)));
  std::vector<Seen> seen = rec.All();
  // An event about the watched directory itself carries no name, hence the empty string.
  EXPECT_TRUE(Find(seen, IN_MOVE_SELF, ""));
  EXPECT_TRUE(Find(seen, IN_CREATE, "old"));
  EXPECT_FALSE(Find(seen, IN_CREATE, "new"));
}

TEST(WatcherTest, RefusesWhatIsNotADirectoryWithTheSystemsReason) {
  testsupport::TempDir dir;
  Recorder rec;
  Result<std::unique_ptr<Watcher>> w = Watcher::Start(rec.Callbacks());
  ASSERT_TRUE(w.ok());
  // Opened without O_DIRECTORY, so the open succeeds and the refusal has to come from AddFd.
  UniqueFd file(::open(dir.Write("f", "x").c_str(), O_RDONLY | O_CLOEXEC));
  Result<int> wd = w.value()->AddFd(file.get());
  ASSERT_FALSE(wd.ok());
  EXPECT_TRUE(wd.error().Is(std::make_error_code(std::errc::not_a_directory)))
      << wd.error().message();
  Result<int> bad = w.value()->AddFd(-1);
  EXPECT_FALSE(bad.ok());
}

TEST(WatcherTest, WakeRunsATickAndTheWatcherStopsWhileIdle) {
  Recorder rec;
  Result<std::unique_ptr<Watcher>> w = Watcher::Start(rec.Callbacks());
  ASSERT_TRUE(w.ok());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls until more than the given number of ticks has run, or the shared deadline passes. It
  // returns quietly in both cases, so the check after the call decides.
  auto wait_past = [&](int ticks) {
    while (rec.Ticks() <= ticks && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  wait_past(0);  // the first tick runs at start
  // Read before Wake, so that the tick it causes can be told from the earlier ones.
  int before = rec.Ticks();
  ASSERT_GE(before, 1);
  w.value()->Wake();
  wait_past(before);
  EXPECT_GT(rec.Ticks(), before);
  // Its next tick is an hour away: the destructor must not wait for it.
  w.value().reset();
}

// An exception from a callback or a failed read ends the thread, not the
// process; the owner learns why and Sync() stops promising anything.
TEST(WatcherTest, ACallbackThatThrowsEndsTheThreadWithItsReason) {
  std::atomic<bool> thrown{false};
  Result<std::unique_ptr<Watcher>> w = Watcher::Start({[](const Event&) {},
                                                       {},
                                                       [&thrown] {
                                                         thrown = true;
                                                         throw std::runtime_error("tick broke");
                                                         // Never reached, but it gives the lambda its return
                                                         // type, which would otherwise be deduced as void.
                                                         return Watcher::Clock::now();
                                                       }});
  ASSERT_TRUE(w.ok());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // An empty reason means the thread has not failed. It is polled because the throw happens on the
  // other thread.
  while (w.value()->Failure().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(thrown);
  EXPECT_EQ(w.value()->Failure(), "tick broke");
  EXPECT_FALSE(w.value()->Sync(std::chrono::seconds(1)));
  w.value()->Stop();
  // Stopping after the failure must not clear or replace the reason.
  EXPECT_EQ(w.value()->Failure(), "tick broke");
}

}  // namespace
}  // namespace platform::watch
