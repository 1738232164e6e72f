/*
 * Runs the one thread that reads the mail log, from a followed file when a path is configured and
 * from the journal otherwise. Start sets the initial state and launches the thread, whose Feed
 * passes what the follower reports on to the shared Ingest. Destroying the Source asks the thread
 * to stop and waits for it.
 */
#include "maillog/source.h"

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "maillog/source_trust.h"
#include "platform/follow/follow.h"
#include "platform/journal/journal.h"
#include "platform/log/line_logger.h"
#include "utils/main_cf.h"

namespace mailgauge::maillog {
namespace {

// The journal's mail facility (LOG_MAIL).
constexpr std::string_view kMailFacility = "SYSLOG_FACILITY=2";

// Hands what either source reads to the parser, and says each change of state.
class Feed final : public platform::follow::Sink, public platform::journal::Sink {
 public:
  // `check_writers`: only entries of root and of `mail_owner` count.
  Feed(std::shared_ptr<Ingest> ingest, std::string what, bool check_writers = false,
       std::optional<uid_t> mail_owner = std::nullopt)
      : ingest_(std::move(ingest)),
        what_(std::move(what)),
        check_writers_(check_writers),
        mail_owner_(mail_owner) {}

  void Line(std::string_view line, bool cut) override { ingest_->Line(line, cut); }
  void Skipped(std::uint64_t bytes, std::string_view why) override {
    ingest_->Skipped(bytes);
    platform::log::PrintLine(fmt::format("maillog: {}", why));
  }
  void Record(const platform::journal::Entry& e) override {
    // Applies to journal entries only. An entry that fails the check is counted by its identifier
    // and its message is never parsed.
    if (check_writers_ && !WrittenByPostfix(e.uid, mail_owner_)) {
      ingest_->Untrusted(e.identifier);
      return;
    }
    ingest_->Record(e.identifier, e.message, e.pid);
  }
  void State(bool up, std::string_view why) override {
    ingest_->SourceUp(up);
    // `why` is printed only when the source goes down; coming up names the source instead.
    platform::log::PrintLine(up ? fmt::format("maillog: reading {}", what_)
                                : fmt::format("maillog: {}", why));
  }
  void ReadError() override { ingest_->ReadError(); }

 private:
  // Shared ownership keeps the Ingest alive for as long as the thread may write to it.
  std::shared_ptr<Ingest> ingest_;
  std::string what_;
  bool check_writers_;
  std::optional<uid_t> mail_owner_;
};

}  // namespace

std::unique_ptr<Source> Source::Start(const exporter::MailLogConfig& config,
                                      std::shared_ptr<Ingest> ingest) {
  // The state is set before the thread exists; set afterwards, it could overwrite an "up" that the
  // thread had already reported.
  std::unique_ptr<Source> source(new Source());
  // Down until the source has been read once.
  ingest->SourceUp(false);
  if (!config.Path.empty()) {
    ingest->Reading(Ingest::From::kFile);
    // The path and the Ingest pointer are captured by value, because `config` is only a reference
    // and may be gone while the thread runs. The Feed lives on the thread's own stack.
    source->thread_ = std::jthread([path = config.Path, ingest](std::stop_token stop) {
      Feed feed(ingest, path);
      platform::follow::Follow(path, feed, std::move(stop));
    });
  } else {
    ingest->Reading(Ingest::From::kJournal);
    platform::journal::Options options{
        .directory = config.JournalDirectory, .match = std::string(kMailFacility), .backoff = {}};
    std::string what =
        options.directory.empty() ? "the journal" : "the journal in " + options.directory;
    bool check = config.JournalCheckWriter;
    std::optional<uid_t> mail_owner;
    // Looked up once, before the thread starts, so a later change of the mail owner takes effect
    // only with a new Source.
    if (check) mail_owner = ReadMailOwnerUid(utils::kMainCf);
    source->thread_ =
        std::jthread([options, what, check, mail_owner, ingest](std::stop_token stop) {
          Feed feed(ingest, what, check, mail_owner);
          platform::journal::Follow(options, feed, std::move(stop));
        });
  }
  return source;
}

Source::~Source() {
  // The stop request must come before the join, which would otherwise wait on a follower that was
  // never told to end.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace mailgauge::maillog
