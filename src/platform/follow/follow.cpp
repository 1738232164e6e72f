#include "platform/follow/follow.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/error/sys_error.h"
#include "platform/error/unique_fd.h"

namespace platform::follow {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Reads per file and turn before the stop request is looked at again, so a
// file that grows without pause cannot hold the thread.
constexpr int kReadsPerTurn = 64;
// Zeros in a row that no text holds, where a stray NUL or two may be.
constexpr std::size_t kZeroRun = 64;
// Files that left the name and are still read; past this the oldest is let go
// (a rotation every few milliseconds is no rotation a syslog daemon does).
constexpr std::size_t kMaxDraining = 8;

struct Identity {
  dev_t dev;
  ino_t ino;
  bool operator==(const Identity&) const = default;
};

// One file being read, and where in it.
struct Tailed {
  UniqueFd fd;  // closed after a failed read, until the same file is reopened
  Identity id{};
  off_t offset = 0;  // every byte before it has been handed over, is pending or skipped
  std::string pending;
  bool skipping = false;  // the rest of a cut line, up to its newline
  bool zeros = false;     // in a run of zeros, which holds no line
  int watch = -1;
  Clock::time_point last_data;
};

// A directory watched, and which one it is.
struct DirWatch {
  int wd = -1;
  Identity id{};
  std::string path;
};

enum class Read { kDone, kMore, kFailed };

class Follower final : public source::Turns {
 public:
  Follower(const std::string& path, Sink& sink, const Options& options)
      : path_(path), sink_(sink), options_(options), health_(sink, options.backoff) {
    std::size_t slash = path_.rfind('/');
    dir_ = slash == std::string::npos ? "." : (slash == 0 ? "/" : path_.substr(0, slash));
    inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      start_ = Identity{st.st_dev, st.st_ino};
  }

  void Run(std::stop_token stop) { source::Run(*this, health_, path_, std::move(stop)); }

  std::optional<milliseconds> Turn() override {
    std::optional<milliseconds> wait = Drain();
    return Sooner(wait, Check());
  }

  pollfd Watch(std::optional<milliseconds>& wait) override {
    if (!inotify_ || dir_watch_.wd < 0) wait = Sooner(wait, options_.poll);
    return pollfd{inotify_.get(), POLLIN, 0};
  }

  void Woken(short) override { DrainEvents(); }

  void Reset() noexcept override {
    // The read went past the line whose handling threw; go on after it.
    auto resync = [](Tailed& t) {
      if (t.fd && ::lseek(t.fd.get(), t.offset, SEEK_SET) < 0) t.fd.reset();
    };
    if (current_) resync(*current_);
    for (Tailed& t : draining_) resync(t);
  }

 private:
  static std::optional<milliseconds> Sooner(std::optional<milliseconds> a,
                                            std::optional<milliseconds> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
  }

  // Reads the files that left the name; lets go of those quiet for `drain`.
  std::optional<milliseconds> Drain() {
    std::optional<milliseconds> wait;
    Clock::time_point now = Clock::now();
    for (auto it = draining_.begin(); it != draining_.end();) {
      Read r = ReadAvailable(*it);
      if (r == Read::kFailed) {
        sink_.ReadError();
      } else if (r == Read::kMore) {
        wait = milliseconds(0);
      } else if (now - it->last_data < options_.drain) {
        wait =
            Sooner(wait, std::chrono::ceil<milliseconds>(options_.drain - (now - it->last_data)));
      }
      if (r == Read::kFailed || (r == Read::kDone && now - it->last_data >= options_.drain)) {
        Release(*it);
        it = draining_.erase(it);
      } else {
        ++it;
      }
    }
    return wait;
  }

  // Reads the file under the name, and follows the name to a new file.
  std::optional<milliseconds> Check() {
    if (retry_at_) {
      // Back-off is for trying the same file again; another file under the
      // name (a rotation meanwhile) is looked at now, or it could come and go
      // unread.
      Clock::time_point now = Clock::now();
      if (now < *retry_at_ && NameHolds() == failed_) {
        return std::chrono::ceil<milliseconds>(*retry_at_ - now);
      }
      retry_at_.reset();
    }
    if (current_ && current_->fd) {
      Read r = ReadAvailable(*current_);
      if (r == Read::kFailed) {
        return Failed(SysError("read", path_, errno_).message(), current_->id);
      }
      health_.Up();
      if (r == Read::kMore) return milliseconds(0);
    }
    WatchDirectory();
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
      int e = errno;
      if (e == ENOENT) return Missing();
      return Failed("stat", e);
    }
    missing_since_.reset();
    Identity id{st.st_dev, st.st_ino};
    if (current_ && current_->id == id && current_->fd) return std::nullopt;
    if (current_ && current_->id != id) Leave();
    if (!current_) {
      // The file that left the name may come back to it (renamed back).
      auto back = std::find_if(draining_.begin(), draining_.end(),
                               [&](const Tailed& t) { return t.id == id; });
      if (back != draining_.end()) {
        current_ = std::move(*back);
        draining_.erase(back);
        return milliseconds(0);
      }
    }
    if (std::optional<milliseconds> wait = Open()) return wait;
    return milliseconds(0);
  }

  std::optional<milliseconds> Failed(const char* what, int e) {
    return Failed(SysError(what, path_, e).message(), NameHolds());
  }
  // Said once, and the next try after back-off, however soon a drained
  // file's turn comes. `file`: the one that failed, taken before the sink
  // hears of it (a test may rotate the log the moment it does).
  std::optional<milliseconds> Failed(std::string why, std::optional<Identity> file) {
    failed_ = file;
    milliseconds wait = health_.Fail(std::move(why));
    retry_at_ = Clock::now() + wait;
    return wait;
  }

  // The file under the name, if it can be looked at.
  std::optional<Identity> NameHolds() const {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return std::nullopt;
    return Identity{st.st_dev, st.st_ino};
  }

  // The name holds no file: the one read so far (renamed or removed) is read
  // on until quiet, and after `grace` the source is down.
  std::optional<milliseconds> Missing() {
    start_.reset();  // gone: its inode number may come back with another file
    if (current_) Leave();
    Clock::time_point now = Clock::now();
    if (!missing_since_) missing_since_ = now;
    if (now - *missing_since_ < options_.grace) {
      return std::chrono::ceil<milliseconds>(options_.grace - (now - *missing_since_));
    }
    health_.Down(SysError("open", path_, ENOENT).message());
    return std::nullopt;  // the directory's watch says when it comes back
  }

  // The current file left the name: read on until quiet, unless it cannot
  // be read any more (a failed read closed it).
  void Leave() {
    Tailed t = std::move(*current_);
    current_.reset();
    if (!t.fd) {
      Release(t);
      return;
    }
    t.last_data = Clock::now();
    if (draining_.size() == kMaxDraining) {
      ReadAvailable(draining_.front());
      Release(draining_.front());
      draining_.erase(draining_.begin());
    }
    draining_.push_back(std::move(t));
  }

  // Opens the file under the name: at the offset kept when it is the file
  // whose read failed, at its end when it is the file there at start-up or
  // too large for a rotation's, else at its start.
  std::optional<milliseconds> Open() {
    // Non-blocking: a FIFO put in the file's place must not hold the thread.
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return Failed("open", errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Failed("stat", errno);
    if (!S_ISREG(st.st_mode)) {
      start_.reset();  // the start-up file is gone; its inode number may come back
      if (current_) Release(*current_);
      current_.reset();
      return Failed(fmt::format("{} is not a regular file but a {}", path_,
                                S_ISDIR(st.st_mode)    ? "directory"
                                : S_ISFIFO(st.st_mode) ? "FIFO"
                                                       : "special file"),
                    Identity{st.st_dev, st.st_ino});
    }
    Identity id{st.st_dev, st.st_ino};
    if (current_ && current_->id == id) {
      // Reopened after a failed read: the same file, read on from its offset.
      if (::lseek(fd.get(), current_->offset, SEEK_SET) < 0) return Failed("seek", errno);
      current_->fd = std::move(fd);
      return std::nullopt;
    }
    if (current_) Release(*current_);
    Tailed t;
    t.id = id;
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (start_ == id) {
      t.offset = st.st_size;
    } else if (size > kMaxNewFile) {
      t.offset = st.st_size;
      sink_.Skipped(size, fmt::format("{} is a new file of {} bytes, more than a rotation makes: "
                                      "read from its end, {} bytes skipped",
                                      path_, size, size));
    }
    start_.reset();
    if (::lseek(fd.get(), t.offset, SEEK_SET) < 0) t.offset = 0;
    t.fd = std::move(fd);
    if (inotify_) t.watch = ::inotify_add_watch(inotify_.get(), path_.c_str(), IN_MODIFY);
    current_ = std::move(t);
    return std::nullopt;
  }

  // Lets go of a file for good; a line it did not finish is handed over.
  void Release(Tailed& t) {
    FlushPending(t);
    bool shared = t.watch >= 0 && ((current_ && &*current_ != &t && current_->watch == t.watch) ||
                                   std::any_of(draining_.begin(), draining_.end(), [&](auto& d) {
                                     return &d != &t && d.watch == t.watch;
                                   }));
    if (t.watch >= 0 && !shared) ::inotify_rm_watch(inotify_.get(), t.watch);
    t.watch = -1;
    t.fd.reset();
  }

  // The directory of the name, and that of the file a symbolic link names,
  // resolved at each check: a rotation renames the file where it is. A
  // directory replaced (renamed away, a new one made) is watched anew.
  void WatchDirectory() {
    if (!inotify_) return;
    WatchDir(dir_watch_, dir_);
    struct stat st {};
    std::string target;
    if (::lstat(path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      std::unique_ptr<char, decltype(&::free)> real(::realpath(path_.c_str(), nullptr), ::free);
      if (real) {
        target = real.get();
        target.resize(std::max<std::size_t>(target.rfind('/'), 1));
      }
    }
    if (target.empty() || target == dir_) {
      UnwatchDir(target_watch_);
      return;
    }
    if (target_watch_.path != target) UnwatchDir(target_watch_);
    WatchDir(target_watch_, target);
  }

  void WatchDir(DirWatch& w, const std::string& dir) {
    struct stat st {};
    bool there = ::stat(dir.c_str(), &st) == 0;
    if (w.wd >= 0 && there && w.id == Identity{st.st_dev, st.st_ino}) return;
    UnwatchDir(w);
    if (!there) return;
    w.wd = ::inotify_add_watch(inotify_.get(), dir.c_str(),
                               IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB |
                                   IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR);
    w.id = Identity{st.st_dev, st.st_ino};
    w.path = dir;
  }

  void UnwatchDir(DirWatch& w) {
    if (w.wd >= 0) ::inotify_rm_watch(inotify_.get(), w.wd);
    w = {};
  }

  // kMore: the file has more than one turn's worth, so look again soon.
  // kFailed closes the file and leaves errno_ set; the offset stays.
  Read ReadAvailable(Tailed& t) {
    struct stat st {};
    if (::fstat(t.fd.get(), &st) == 0 && st.st_size < t.offset) {
      // Truncated in place (copytruncate): what is there now is new.
      FlushPending(t);
      t.offset = 0;
      ::lseek(t.fd.get(), 0, SEEK_SET);
    } else if (st.st_size > t.offset) {
      SkipHole(t, st.st_size);
    }
    for (int i = 0; i < kReadsPerTurn; ++i) {
      ssize_t n = options_.read(t.fd.get(), buffer_.get(), kMaxLine);
      if (n > 0) {
        t.last_data = Clock::now();
        Feed(t, std::string_view(buffer_.get(), static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        errno_ = errno;
        t.fd.reset();
        return Read::kFailed;
      }
      return Read::kDone;
    }
    return Read::kMore;
  }

  // A hole where the file's text goes on (a size set past its end) holds no
  // line: it is skipped like a new file too large for a rotation's, rather
  // than read as zeros at a second of CPU per GiB.
  void SkipHole(Tailed& t, off_t size) {
    off_t data = ::lseek(t.fd.get(), t.offset, SEEK_DATA);
    if (data < 0 && errno == ENXIO) data = size;  // a hole up to the end
    if (data <= t.offset) {
      ::lseek(t.fd.get(), t.offset, SEEK_SET);
      return;
    }
    // The zeros before the hole, in the block the line ended in, are none of it.
    while (!t.pending.empty() && t.pending.back() == '\0') t.pending.pop_back();
    FlushPending(t);
    auto bytes = static_cast<std::uint64_t>(data - t.offset);
    t.offset = data;
    t.zeros = true;
    ::lseek(t.fd.get(), t.offset, SEEK_SET);
    sink_.Skipped(bytes, fmt::format("{} has a hole of {} bytes, which holds no line: skipped",
                                     path_, bytes));
  }

  void Feed(Tailed& t, std::string_view data) {
    while (!data.empty()) {
      if (t.zeros) {
        std::size_t n = std::min(data.find_first_not_of('\0'), data.size());
        t.offset += static_cast<off_t>(n);
        data.remove_prefix(n);
        t.zeros = data.empty();
        continue;
      }
      std::size_t end = data.find('\n');
      std::string_view part = data.substr(0, end);
      // A long run of zeros (a hole's edge, what a crash or copytruncate
      // leaves) is no text: it ends the line before it, and is skipped.
      if (std::size_t zero = ZeroRun(part); zero != std::string_view::npos) {
        part = part.substr(0, zero);
        end = zero;
        t.zeros = true;
      }
      bool ended = end != std::string_view::npos;
      std::size_t used = ended ? end + 1 : data.size();
      data.remove_prefix(used);
      // Counted before the line is handed over: one whose handling throws is
      // not handed over again.
      t.offset += static_cast<off_t>(used);
      if (t.skipping) {
        t.skipping = !ended;
        continue;
      }
      if (ended && t.pending.empty() && part.size() <= kMaxLine) {
        if (!part.empty() || !t.zeros) sink_.Line(part, false);  // the common case: no copy
        continue;
      }
      // A line of exactly kMaxLine waits for its newline; one byte more is cut.
      std::size_t room = kMaxLine - t.pending.size();
      bool cut = part.size() > room;
      t.pending.append(part.substr(0, std::min(room, part.size())));
      if (cut || ended) {
        t.skipping = cut && !ended;
        std::string line = std::exchange(t.pending, {});
        sink_.Line(line, cut);
      }
    }
  }

  // Where the first run of kZeroRun zeros starts in `t`, or npos.
  static std::size_t ZeroRun(std::string_view t) {
    for (std::size_t at = t.find('\0'); at != std::string_view::npos;) {
      std::size_t after = std::min(t.find_first_not_of('\0', at), t.size());
      if (after - at >= kZeroRun) return at;
      at = t.find('\0', after);
    }
    return std::string_view::npos;
  }

  // A file that ends without a newline, and is replaced or truncated, will
  // not finish its line: hand over what there is.
  void FlushPending(Tailed& t) {
    t.skipping = false;
    if (t.pending.empty()) return;
    std::string line = std::exchange(t.pending, {});
    sink_.Line(line, false);
  }

  void DrainEvents() {
    alignas(inotify_event) std::array<char, 4096> events;
    for (;;) {
      ssize_t n = ::read(inotify_.get(), events.data(), events.size());
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(events.data() + at);
        if ((ev->mask & (IN_MOVE_SELF | IN_DELETE_SELF)) != 0) {
          // A directory left its place: the next check watches what is there.
          if (ev->wd == dir_watch_.wd) UnwatchDir(dir_watch_);
          if (ev->wd == target_watch_.wd) UnwatchDir(target_watch_);
        }
        if ((ev->mask & IN_IGNORED) != 0) {
          if (ev->wd == dir_watch_.wd) dir_watch_ = {};
          if (ev->wd == target_watch_.wd) target_watch_ = {};
          if (current_ && ev->wd == current_->watch) current_->watch = -1;
          for (Tailed& t : draining_)
            if (ev->wd == t.watch) t.watch = -1;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }

  std::string path_, dir_;
  Sink& sink_;
  Options options_;
  source::Health health_;
  UniqueFd inotify_;
  DirWatch dir_watch_, target_watch_;  // the name's directory, a link's target's
  std::optional<Tailed> current_;      // the file under the name
  std::vector<Tailed> draining_;       // files that left it, read until quiet
  std::optional<Identity> start_;      // the file at start-up, read from its end
  std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(kMaxLine);
  std::optional<Clock::time_point> missing_since_;
  std::optional<Clock::time_point> retry_at_;
  std::optional<Identity> failed_;  // what the name held when the last try failed
  int errno_ = 0;
};

}  // namespace

void Follow(const std::string& path, Sink& sink, std::stop_token stop, const Options& options) {
  Follower(path, sink, options).Run(std::move(stop));
}

}  // namespace platform::follow
