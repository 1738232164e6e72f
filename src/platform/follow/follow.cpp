#include "platform/follow/follow.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "platform/error/sys_error.h"
#include "platform/error/unique_fd.h"

namespace platform::follow {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Reads per wake-up before the stop request is looked at again, so a file
// that grows without pause cannot hold the thread.
constexpr int kReadsPerTurn = 64;

class Follower {
 public:
  Follower(const std::string& path, Sink& sink, const Options& options)
      : path_(path), sink_(sink), options_(options), retry_(options.retry_first) {
    std::size_t slash = path_.rfind('/');
    dir_ = slash == std::string::npos ? "." : (slash == 0 ? "/" : path_.substr(0, slash));
    inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) start_ = Identity{st.st_dev, st.st_ino};
  }

  void Run(std::stop_token stop) {
    UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake) {
      Down(SysError("eventfd", path_, errno).message());
      return;
    }
    std::stop_callback on_stop(stop, [&wake] {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake.get(), &one, sizeof one);
    });
    while (!stop.stop_requested()) {
      std::optional<milliseconds> wait = Check();
      std::array<pollfd, 2> fds{pollfd{wake.get(), POLLIN, 0}, pollfd{inotify_.get(), POLLIN, 0}};
      nfds_t n = inotify_ ? 2 : 1;
      int timeout = wait ? static_cast<int>(wait->count()) : -1;
      if (::poll(fds.data(), n, timeout) < 0 && errno != EINTR) {
        Down(SysError("poll", path_, errno).message());
        return;
      }
      if (n == 2 && (fds[1].revents & POLLIN) != 0) DrainEvents();
    }
  }

 private:
  struct Identity {
    dev_t dev;
    ino_t ino;
    bool operator==(const Identity&) const = default;
  };

  // Reads what is there, follows the path to a new file, and says how long
  // to wait for the next look (none: until inotify or stop wakes us).
  std::optional<milliseconds> Check() {
    if (file_) {
      if (Read r = ReadAvailable(); r != Read::kDone) {
        return r == Read::kMore ? milliseconds(0) : Backoff();
      }
    }
    WatchDirectory();
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
      int e = errno;
      // Removed or renamed: the open file is read on for a while, as its
      // writer may not have switched to a new one yet.
      if (e == ENOENT) return Missing();
      sink_.ReadError();
      Down(SysError("stat", path_, e).message());
      return Backoff();
    }
    missing_since_.reset();
    Identity id{st.st_dev, st.st_ino};
    if (file_ && id == open_) return Idle();
    if (file_) Close();  // a new file under the name; the old one was read to its end
    if (std::optional<milliseconds> wait = Open()) return wait;
    if (Read r = ReadAvailable(); r != Read::kDone) {
      return r == Read::kMore ? milliseconds(0) : Backoff();
    }
    return Idle();
  }

  std::optional<milliseconds> Idle() {
    retry_ = options_.retry_first;
    if (!inotify_ || dir_watch_ < 0) return options_.poll;
    return std::nullopt;
  }

  std::optional<milliseconds> Missing() {
    Clock::time_point now = Clock::now();
    if (!missing_since_) missing_since_ = now;
    if (now - *missing_since_ < options_.grace) {
      return std::chrono::ceil<milliseconds>(options_.grace - (now - *missing_since_));
    }
    if (file_) Close();
    Down(SysError("open", path_, ENOENT).message());
    // The directory's watch says when it comes back.
    return Idle();
  }

  milliseconds Backoff() {
    milliseconds wait = retry_;
    retry_ = std::min(retry_ * 2, options_.retry_max);
    return wait;
  }

  // Opens the file named by the path, at its end when it is the file that
  // was there at start-up, else at its start. Nothing to wait for on success.
  std::optional<milliseconds> Open() {
    // Non-blocking: a FIFO put in the file's place must not hold the thread.
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
      int e = errno;
      sink_.ReadError();
      Down(SysError("open", path_, e).message());
      return Backoff();
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      int e = errno;
      sink_.ReadError();
      Down(SysError("stat", path_, e).message());
      return Backoff();
    }
    if (!S_ISREG(st.st_mode)) {
      sink_.ReadError();
      Down(fmt::format("{} is not a regular file but a {}", path_,
                       S_ISDIR(st.st_mode)    ? "directory"
                       : S_ISFIFO(st.st_mode) ? "FIFO"
                                              : "special file"));
      return Backoff();
    }
    offset_ = 0;
    if (start_ && *start_ == Identity{st.st_dev, st.st_ino}) {
      offset_ = st.st_size;
      start_.reset();
    }
    if (::lseek(fd.get(), offset_, SEEK_SET) < 0) offset_ = 0;
    file_ = std::move(fd);
    open_ = Identity{st.st_dev, st.st_ino};
    if (inotify_) {
      file_watch_ = ::inotify_add_watch(inotify_.get(), path_.c_str(), IN_MODIFY);
    }
    Up();
    return std::nullopt;
  }

  void Close() {
    FlushPending();
    if (file_watch_ >= 0) ::inotify_rm_watch(inotify_.get(), file_watch_);
    file_watch_ = -1;
    file_.reset();
  }

  void WatchDirectory() {
    if (!inotify_ || dir_watch_ >= 0) return;
    dir_watch_ = ::inotify_add_watch(
        inotify_.get(), dir_.c_str(),
        IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB | IN_ONLYDIR);
  }

  enum class Read { kDone, kMore, kFailed };

  // kMore: the file has more than one turn's worth, so look again soon.
  Read ReadAvailable() {
    struct stat st {};
    if (::fstat(file_.get(), &st) == 0 && st.st_size < offset_) {
      // Truncated in place (copytruncate): what is there now is new.
      FlushPending();
      offset_ = 0;
      ::lseek(file_.get(), 0, SEEK_SET);
    }
    for (int i = 0; i < kReadsPerTurn; ++i) {
      ssize_t n = ::read(file_.get(), buffer_.get(), kMaxLine);
      if (n > 0) {
        offset_ += n;
        Feed(std::string_view(buffer_.get(), static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        int e = errno;
        sink_.ReadError();
        Down(SysError("read", path_, e).message());
        Close();
        open_.reset();
        return Read::kFailed;
      }
      return Read::kDone;
    }
    return Read::kMore;
  }

  void Feed(std::string_view data) {
    while (!data.empty()) {
      std::size_t nl = data.find('\n');
      if (skipping_) {
        if (nl == std::string_view::npos) return;
        skipping_ = false;
        data.remove_prefix(nl + 1);
        continue;
      }
      std::string_view part = data.substr(0, nl);
      if (nl != std::string_view::npos && pending_.empty() && part.size() <= kMaxLine) {
        sink_.Line(part, false);  // the common case: no copy
        data.remove_prefix(nl + 1);
        continue;
      }
      // A line of exactly kMaxLine waits for its newline; one byte more is cut.
      std::size_t room = kMaxLine - pending_.size();
      bool cut = part.size() > room;
      pending_.append(part.substr(0, std::min(room, part.size())));
      if (cut || nl != std::string_view::npos) {
        sink_.Line(pending_, cut);
        pending_.clear();
        skipping_ = cut && nl == std::string_view::npos;
      }
      data.remove_prefix(nl == std::string_view::npos ? data.size() : nl + 1);
    }
  }

  // A file that ends without a newline, and is replaced or truncated, will
  // not finish its line: hand over what there is.
  void FlushPending() {
    if (!pending_.empty()) sink_.Line(pending_, false);
    pending_.clear();
    skipping_ = false;
  }

  void DrainEvents() {
    alignas(inotify_event) std::array<char, 4096> events;
    for (;;) {
      ssize_t n = ::read(inotify_.get(), events.data(), events.size());
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(events.data() + at);
        if ((ev->mask & IN_IGNORED) != 0) {
          if (ev->wd == dir_watch_) dir_watch_ = -1;
          if (ev->wd == file_watch_) file_watch_ = -1;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }

  void Up() {
    if (up_ == std::optional<bool>(true)) return;
    up_ = true;
    why_.clear();
    sink_.State(true, {});
  }

  void Down(std::string why) {
    if (up_ == std::optional<bool>(false) && why == why_) return;
    up_ = false;
    why_ = std::move(why);
    sink_.State(false, why_);
  }

  std::string path_, dir_;
  Sink& sink_;
  Options options_;
  UniqueFd inotify_;
  int dir_watch_ = -1;
  int file_watch_ = -1;
  UniqueFd file_;
  std::optional<Identity> open_;
  std::optional<Identity> start_;  // the file at start-up, read from its end
  off_t offset_ = 0;
  std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(kMaxLine);
  std::string pending_;
  bool skipping_ = false;
  std::optional<Clock::time_point> missing_since_;
  milliseconds retry_;
  std::optional<bool> up_;
  std::string why_;
};

}  // namespace

void Follow(const std::string& path, Sink& sink, std::stop_token stop, const Options& options) {
  Follower(path, sink, options).Run(std::move(stop));
}

}  // namespace platform::follow
