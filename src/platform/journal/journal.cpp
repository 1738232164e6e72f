#include "platform/journal/journal.h"

#include <dirent.h>
#include <systemd/sd-journal.h>
#include <time.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "platform/error/errno_text.h"
#include "platform/error/sys_error.h"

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

// The fields handed over, in the order of Entry.
constexpr std::array<const char*, 4> kFields{"SYSLOG_IDENTIFIER", "MESSAGE", "_UID", "_PID"};

class Reader final : public source::Turns {
 public:
  Reader(const Options& options, Sink& sink)
      : options_(options),
        sink_(sink),
        health_(sink, options.backoff),
        name_(options.directory.empty() ? std::string("the journal")
                                        : "the journal in " + options.directory) {}

  void Run(std::stop_token stop) { source::Run(*this, health_, name_, std::move(stop)); }

  // Opens the journal when it is not open, hands over the new entries, and
  // says how long to wait (none: until the journal or stop wakes us).
  std::optional<milliseconds> Turn() override {
    if (!journal_) {
      if (platform::Error err = Open()) return health_.Fail(err.message());
    }
    // sd-journal adds files as they appear in its directories; until then
    // there is nothing it could ever read.
    std::uint64_t bytes = 0;
    if (sd_journal_get_usage(journal_.get(), &bytes) >= 0 && bytes == 0) {
      health_.Down(fmt::format("{}: no journal files in it", name_));
      return std::nullopt;
    }
    health_.Up();
    for (int i = 0; i < kEntriesPerTurn; ++i) {
      int r = sd_journal_next(journal_.get());
      if (r == 0) {
        SaveCursor();
        return std::nullopt;
      }
      if (r < 0) {
        SaveCursor();
        journal_.reset();
        return health_.Fail(fmt::format("read {}: {}", name_, ErrnoText(-r)));
      }
      sink_.Record(Current());
    }
    SaveCursor();
    return milliseconds(0);
  }

  pollfd Watch(std::optional<milliseconds>& wait) override {
    if (!journal_) return pollfd{-1, 0, 0};
    int fd = sd_journal_get_fd(journal_.get());
    int events = sd_journal_get_events(journal_.get());
    std::uint64_t usec = 0;
    if (!wait && sd_journal_get_timeout(journal_.get(), &usec) >= 0 && usec != UINT64_MAX) {
      // An absolute CLOCK_MONOTONIC time: sd_journal_wait's own rule.
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      std::uint64_t now_usec = static_cast<std::uint64_t>(now.tv_sec) * 1000000 +
                               static_cast<std::uint64_t>(now.tv_nsec) / 1000;
      wait = milliseconds(usec > now_usec ? (usec - now_usec + 999) / 1000 : 0);
    }
    if (fd < 0 || events < 0) return pollfd{-1, 0, 0};
    return pollfd{fd, static_cast<short>(events), 0};
  }

  void Woken(short) override {
    if (journal_) sd_journal_process(journal_.get());
  }

  // sd-journal's place is the entry it handed over last; the next turn goes
  // on after it.
  void Reset() noexcept override {}

 private:
  // Each field copied before the next is asked for: sd_journal_get_data's
  // pointer is valid only until the next call on the journal.
  Entry Current() {
    std::array<std::string_view, kFields.size()> views;
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      fields_[i].clear();
      const void* data = nullptr;
      std::size_t size = 0;
      if (sd_journal_get_data(journal_.get(), kFields[i], &data, &size) >= 0) {
        std::string_view text(static_cast<const char*>(data), size);
        std::size_t eq = text.find('=');
        if (eq != std::string_view::npos) fields_[i].assign(text.substr(eq + 1));
      }
      views[i] = fields_[i];
    }
    return Entry{views[0], views[1], views[2], views[3]};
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
    if (!cursor_.empty()) {
      // Reopened after an error: on after the entry handed over last, so
      // that nothing is lost or handed over twice. When that entry is still
      // there the next turn goes on after it; else the seek alone puts the
      // next turn on the first entry past where it was.
      r = sd_journal_seek_cursor(j, cursor_.c_str());
      if (r >= 0) r = sd_journal_next(j);
      if (r > 0 && sd_journal_test_cursor(j, cursor_.c_str()) <= 0)
        r = sd_journal_seek_cursor(j, cursor_.c_str());
    } else {
      // After the last entry there is: what came before start-up is not
      // counted. An empty journal is read from its head, since sd-journal's
      // tail of no entries may lie past the first entries of a file that
      // appears later.
      r = sd_journal_seek_tail(j);
      if (r >= 0) r = sd_journal_previous(j);
      if (r == 0) r = sd_journal_seek_head(j);
    }
    if (r < 0) return Error(fmt::format("seek {}: {}", name_, ErrnoText(-r)));
    journal_ = std::move(journal);
    SaveCursor();
    return {};
  }

  // The place of the entry the journal is on, when it is on one.
  void SaveCursor() {
    char* cursor = nullptr;
    if (sd_journal_get_cursor(journal_.get(), &cursor) >= 0) cursor_ = cursor;
    ::free(cursor);
  }

  const Options& options_;
  Sink& sink_;
  source::Health health_;
  std::string name_;
  Journal journal_;
  // The entry handed over last, or the last there was at the first open:
  // where a reopen goes on from.
  std::string cursor_;
  std::array<std::string, kFields.size()> fields_;
};

}  // namespace

void Follow(const Options& options, Sink& sink, std::stop_token stop) {
  Reader(options, sink).Run(std::move(stop));
}

}  // namespace platform::journal
