#include "platform/journal/journal.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-journal.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "platform/error/errno_text.h"
#include "platform/error/sys_error.h"
#include "platform/error/unique_fd.h"

namespace platform::journal {
namespace {

using std::chrono::milliseconds;

// Entries per turn before the stop request is looked at again.
constexpr int kEntriesPerTurn = 1024;
// Longer than any text a mail daemon logs; bounds the memory of one field.
constexpr std::size_t kMaxField = 64 * 1024;

struct CloseJournal {
  void operator()(sd_journal* j) const { sd_journal_close(j); }
};
using Journal = std::unique_ptr<sd_journal, CloseJournal>;

// The value of `field` in the current entry, empty when it has none.
std::string_view Field(sd_journal* j, const char* field) {
  const void* data = nullptr;
  std::size_t size = 0;
  if (sd_journal_get_data(j, field, &data, &size) < 0) return {};
  std::string_view text(static_cast<const char*>(data), size);
  std::size_t eq = text.find('=');
  return eq == std::string_view::npos ? std::string_view() : text.substr(eq + 1);
}

class Reader {
 public:
  Reader(const Options& options, Sink& sink)
      : options_(options),
        sink_(sink),
        name_(options.directory.empty() ? std::string("the journal")
                                        : "the journal in " + options.directory),
        retry_(options.retry_first) {}

  void Run(std::stop_token stop) {
    UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake) {
      Down(SysError("eventfd", name_, errno).message());
      return;
    }
    std::stop_callback on_stop(stop, [&wake] {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake.get(), &one, sizeof one);
    });
    while (!stop.stop_requested()) {
      std::optional<milliseconds> wait = Turn();
      std::array<pollfd, 2> fds{pollfd{wake.get(), POLLIN, 0}, pollfd{-1, 0, 0}};
      if (journal_) {
        int fd = sd_journal_get_fd(journal_.get());
        int events = sd_journal_get_events(journal_.get());
        if (fd >= 0 && events >= 0) fds[1] = pollfd{fd, static_cast<short>(events), 0};
        std::uint64_t usec = 0;
        if (!wait && sd_journal_get_timeout(journal_.get(), &usec) >= 0 && usec != UINT64_MAX) {
          // An absolute CLOCK_MONOTONIC time: sd_journal_wait's own rule.
          timespec now{};
          ::clock_gettime(CLOCK_MONOTONIC, &now);
          std::uint64_t now_usec = static_cast<std::uint64_t>(now.tv_sec) * 1000000 +
                                   static_cast<std::uint64_t>(now.tv_nsec) / 1000;
          wait = milliseconds(usec > now_usec ? (usec - now_usec + 999) / 1000 : 0);
        }
      }
      int timeout = wait ? static_cast<int>(wait->count()) : -1;
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
        Down(SysError("poll", name_, errno).message());
        return;
      }
      if (journal_ && fds[1].revents != 0) sd_journal_process(journal_.get());
    }
  }

 private:
  // Opens the journal when it is not open, hands over the new entries, and
  // says how long to wait (none: until the journal or stop wakes us).
  std::optional<milliseconds> Turn() {
    if (!journal_) {
      if (platform::Error err = Open()) {
        sink_.ReadError();
        Down(err.message());
        milliseconds wait = retry_;
        retry_ = std::min(retry_ * 2, options_.retry_max);
        return wait;
      }
      retry_ = options_.retry_first;
      Up();
    }
    for (int i = 0; i < kEntriesPerTurn; ++i) {
      int r = sd_journal_next(journal_.get());
      if (r == 0) return std::nullopt;
      if (r < 0) {
        sink_.ReadError();
        Down(fmt::format("read {}: {}", name_, ErrnoText(-r)));
        journal_.reset();
        return options_.retry_first;
      }
      sink_.Record(Field(journal_.get(), "SYSLOG_IDENTIFIER"), Field(journal_.get(), "MESSAGE"));
    }
    return milliseconds(0);
  }

  platform::Error Open() {
    sd_journal* j = nullptr;
    int r = 0;
    if (options_.directory.empty()) {
      r = sd_journal_open(&j, SD_JOURNAL_LOCAL_ONLY);
    } else {
      // sd-journal skips a directory it cannot list without a word.
      std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(options_.directory.c_str()), ::closedir);
      if (!dir) return SysError("open", options_.directory, errno);
      r = sd_journal_open_directory(&j, options_.directory.c_str(), 0);
    }
    if (r < 0) return Error(fmt::format("open {}: {}", name_, ErrnoText(-r)));
    Journal journal(j);
    sd_journal_set_data_threshold(j, kMaxField);
    if (!options_.match.empty()) {
      r = sd_journal_add_match(j, options_.match.data(), options_.match.size());
      if (r < 0) return Error(fmt::format("match {}: {}", options_.match, ErrnoText(-r)));
    }
    // After the last entry there is: what came before start-up is not counted.
    // An empty journal is read from its head, since sd-journal's tail of no
    // entries may lie past the first entries of a file that appears later.
    r = sd_journal_seek_tail(j);
    if (r >= 0) r = sd_journal_previous(j);
    if (r == 0) r = sd_journal_seek_head(j);
    if (r < 0) return Error(fmt::format("seek {}: {}", name_, ErrnoText(-r)));
    journal_ = std::move(journal);
    return {};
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

  const Options& options_;
  Sink& sink_;
  std::string name_;
  Journal journal_;
  milliseconds retry_;
  std::optional<bool> up_;
  std::string why_;
};

}  // namespace

void Follow(const Options& options, Sink& sink, std::stop_token stop) {
  Reader(options, sink).Run(std::move(stop));
}

}  // namespace platform::journal
