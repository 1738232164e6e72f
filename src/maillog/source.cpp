#include "maillog/source.h"

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "maillog/source_trust.h"
#include "platform/follow/follow.h"
#include "platform/journal/journal.h"
#include "platform/log/line_logger.h"

namespace mailgauge::maillog {
namespace {

// The journal's mail facility (LOG_MAIL).
constexpr std::string_view kMailFacility = "SYSLOG_FACILITY=2";
// Where Postfix says where its programs are.
constexpr const char* kMainCf = "/etc/postfix/main.cf";

// Hands what either source reads to the parser, and says each change of state.
class Feed final : public platform::follow::Sink, public platform::journal::Sink {
 public:
  Feed(std::shared_ptr<Ingest> ingest, std::string what,
       std::optional<PostfixPrograms> writers = std::nullopt)
      : ingest_(std::move(ingest)), what_(std::move(what)), writers_(std::move(writers)) {}

  void Line(std::string_view line, bool cut) override { ingest_->Line(line, cut); }
  void Skipped(std::uint64_t bytes, std::string_view why) override {
    ingest_->Skipped(bytes);
    platform::log::PrintLine(fmt::format("maillog: {}", why));
  }
  void Record(const platform::journal::Entry& e) override {
    if (writers_ && !WrittenByPostfix(e.exe, e.unit, *writers_)) {
      ingest_->Untrusted(e.identifier);
      return;
    }
    ingest_->Record(e.identifier, e.message, e.pid);
  }
  void State(bool up, std::string_view why) override {
    ingest_->SourceUp(up);
    platform::log::PrintLine(up ? fmt::format("maillog: reading {}", what_)
                                : fmt::format("maillog: {}", why));
  }
  void ReadError() override { ingest_->ReadError(); }

 private:
  std::shared_ptr<Ingest> ingest_;
  std::string what_;
  std::optional<PostfixPrograms> writers_;  // none: every writer counts
};

}  // namespace

std::unique_ptr<Source> Source::Start(const exporter::MailLogConfig& config,
                                      std::shared_ptr<Ingest> ingest) {
  std::unique_ptr<Source> source(new Source());
  // Down until the source has been read once.
  ingest->SourceUp(false);
  if (!config.Path.empty()) {
    ingest->Reading(Ingest::From::kFile);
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
    std::optional<PostfixPrograms> writers;
    if (config.JournalCheckWriter) writers = ReadPostfixPrograms(kMainCf);
    source->thread_ = std::jthread([options, what, writers, ingest](std::stop_token stop) {
      Feed feed(ingest, what, writers);
      platform::journal::Follow(options, feed, std::move(stop));
    });
  }
  return source;
}

Source::~Source() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace mailgauge::maillog
