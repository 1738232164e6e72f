/*
 * Checks the configuration against the host it would run on and reports what it finds. CheckConfig
 * reads the file, decodes it over the built-in defaults and hands the resulting values to the
 * checks of the log, metrics path, listening port, spool, mail log and web configuration. They add
 * to one shared Findings in the order they run, and a failed check does not end the run, so one
 * pass can report several problems. The resulting configuration then goes to stdout, the findings
 * and their count to stderr.
 */
#include "check_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "config/settings.h"
#include "exporter/config.h"
#include "logger/logger.h"
#include "platform/error/errno_text.h"
#include "platform/error/unique_fd.h"
#include "platform/http/address.h"
#include "platform/yaml/yaml.h"
#include "server/server.h"
#include "server/web_config.h"
#include "utils/file.h"

namespace mailgauge {
namespace {

// Below this a size without a unit is surely meant in another unit: ten
// bytes rotate the log every line or two.
constexpr std::uint64_t kLeastPlainLogSize = 1000;

// Collects the report lines in the order they are added. It owns the file name but only views the
// text, so the string behind that view must outlive this object.
class Findings {
 public:
  Findings(std::string file, std::string_view text) : file_(std::move(file)), text_(text) {}

  void Add(int line, std::string key, std::string what) {
    std::string at = line > 0 ? fmt::format("{}:{}", file_, line) : file_;
    lines_.push_back(key.empty() ? fmt::format("{}: {}", at, what)
                                 : fmt::format("{}: {}: {}", at, key, what));
  }

  // A problem of a key of the file: at its line when the file gives it.
  void AtKey(std::string key, std::string what) {
    // Splits the dotted key into its parts, so "log.max_size" becomes "log" and "max_size". The
    // parts are views into key, so the line must be looked up before key is moved into Add.
    std::vector<std::string_view> path;
    for (std::string_view rest = key; !rest.empty();) {
      std::size_t dot = rest.find('.');
      path.push_back(rest.substr(0, dot));
      rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    }
    int line = platform::yaml::LineOf(text_, path);
    Add(line, std::move(key), std::move(what));
  }

  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  std::string file_;
  std::string_view text_;
  std::vector<std::string> lines_;
};

// Why `path` cannot be opened as `flags` asks, or empty when it can.
std::string CannotOpen(const std::string& path, int flags) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no peer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. Without O_CREAT or O_TRUNC in the flags, the probe
  // neither makes nor empties a file.
  platform::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  return fd ? std::string() : fmt::format("{}: {}", path, platform::ErrnoText(errno));
}

// Why the daemon could not append to the log file `path`, which it opens at
// its first line, making any missing directories; empty when it could.
std::string CannotWriteLog(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return fmt::format("{}: not a regular file", path);
    return CannotOpen(path, O_WRONLY | O_APPEND);
  }
  // Only a missing path leads on to the directories; another failure, such as a path component
  // that is not a directory, is reported as it stands.
  if (errno != ENOENT) return fmt::format("{}: {}", path, platform::ErrnoText(errno));
  std::string dir = path;
  while (true) {
    std::size_t slash = dir.find_last_of('/');
    // Steps to the parent: "/a/b/x.log" gives "/a/b", then "/a", then "/"; a bare "x.log" gives
    // ".". The climb stops at the nearest directory that exists, and "." and "/" end it even when
    // stat fails.
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    if (::stat(dir.c_str(), &st) != 0) {
      if (errno == ENOENT && dir != "." && dir != "/") continue;
      return fmt::format("{}: {}", dir, platform::ErrnoText(errno));
    }
    if (!S_ISDIR(st.st_mode)) return fmt::format("{}: not a directory", dir);
    // Making an entry in a directory needs both write and search permission. AT_EACCESS asks for
    // the effective user, whose rights a real open would use; the default would test the real
    // user.
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      return fmt::format("cannot make {} in {}: {}", path, dir, platform::ErrnoText(errno));
    }
    return {};
  }
}

void CheckLog(const logger::Config& log, Findings& findings) {
  if (!logger::ParseLevel(log.Level)) {
    findings.AtKey("log.level", fmt::format("{:?} is not debug, info or warn: the daemon logs at "
                                            "warn, with two warnings",
                                            log.Level));
  }
  platform::Result<std::int64_t> size = logger::MaxSizeBytes(log.MaxSize);
  if (!size.ok()) {
    // Digits, separators and blanks alone mean that no unit was given. "10" is 10 bytes, below
    // 1000, and is reported; "5000" passes as large enough, and "10MB" is not tested here because
    // of its letters.
    findings.AtKey("log.max_size", size.error().message() + "; the daemon does not start");
  } else if (log.MaxSize.find_first_not_of("0123456789., \t") == std::string::npos &&
             static_cast<std::uint64_t>(size.value()) < kLeastPlainLogSize) {
    findings.AtKey("log.max_size",
                   fmt::format("{:?} has no unit, so the log rotates past {} bytes and keeps a "
                               "few lines; give one, as in 10MB or 64MiB",
                               log.MaxSize, size.value()));
  }
  if (platform::Error err = logger::CheckMaxAge(log.MaxAge)) {
    findings.AtKey("log.max_age", err.message() + "; the daemon does not start");
  }
  if (std::string why = CannotWriteLog(log.LogPath); !why.empty()) {
    findings.AtKey("log.log_path", why);
  }
}

void CheckSpool(const exporter::QueuesConfig& queues, Findings& findings) {
  std::string spool(queues.Spool());
  // If the spool itself cannot be opened, the queues below it are not tried, as they would repeat
  // the same cause.
  if (std::string why = CannotOpen(spool, O_RDONLY | O_DIRECTORY); !why.empty()) {
    findings.AtKey("queues.spool_directory", "the spool: " + why);
    return;
  }
  auto check = [&](std::string_view queue, const char* key) {
    std::string why = CannotOpen(fmt::format("{}/{}", spool, queue), O_RDONLY | O_DIRECTORY);
    if (!why.empty()) findings.AtKey(key, "queue " + why);
  };
  for (std::string_view queue : {"maildrop", "hold", "incoming", "active", "defer"}) {
    check(queue, "queues.spool_directory");
  }
  // Extra queues are reported under their own key, since that is the setting which named them.
  for (const std::string& queue : queues.Extra) check(queue, "queues.extra");
}

void CheckMailLog(const exporter::MailLogConfig& mail_log, Findings& findings) {
  // An empty path is skipped, not reported; the same goes for the journal directory below.
  if (!mail_log.Path.empty()) {
    if (std::string why = CannotOpen(mail_log.Path, O_RDONLY); !why.empty()) {
      findings.AtKey("maillog.path", why);
    }
  }
  if (!mail_log.JournalDirectory.empty()) {
    if (std::string why = CannotOpen(mail_log.JournalDirectory, O_RDONLY | O_DIRECTORY);
        !why.empty()) {
      findings.AtKey("maillog.journal_directory", why);
    }
  }
}

}  // namespace

int CheckConfig() {
  const std::string& file = exporter::ConfigFile();
  platform::Result<std::string> contents = utils::ReadFile(file);
  // An unreadable file leaves the text empty, so the later checks still run, on the defaults.
  const std::string text = contents.ok() ? contents.value() : std::string();
  Findings findings(file, text);
  if (!contents.ok()) {
    findings.Add(0, "",
                 contents.error().message() + "; the daemon would run on the built-in defaults");
  }

  exporter::Config config = exporter::DefaultConfig();
  config::Settings settings;
  exporter::ConfigFindings read =
      exporter::CheckConfigText(text, config, config::SettingsRecord(settings));
  namespace yaml = platform::yaml;
  // These three errors concern the document as a whole, so they are added without a key or line.
  // Other decode errors add nothing at this point; problems of single keys come from the lists
  // below.
  if (read.decode.Is(yaml::Errc::kSyntax) || read.decode.Is(yaml::Errc::kTooDeep) ||
      read.decode.Is(yaml::Errc::kTooLarge)) {
    findings.Add(0, "", read.decode.message() + "; nothing in the file is applied");
  }
  for (const yaml::Problem& problem : read.problems) {
    findings.Add(problem.line, problem.key, problem.what);
  }
  for (const auto& [key, why] : read.spanning) findings.AtKey(key, why);

  CheckLog(config.Logging, findings);
  if (platform::Error err = server::CheckMetricsPath(config.MetricsPath)) {
    findings.AtKey("metricsPath", err.message() + "; the daemon does not start");
  }
  // Bound and let go at once: the daemon binds only after it says it listens.
  platform::http::ListenResult listen =
      platform::http::Listen(fmt::format("{}:{}", config.Address, config.Port));
  if (listen.error) findings.AtKey("port", listen.error.message());
  CheckSpool(config.Queues, findings);
  CheckMailLog(config.MailLog, findings);
  // The web configuration is named by a flag, not by a key of this file, so the flag stands in the
  // key's place and no line is looked up.
  if (auto guard = server::LoadWebConfig(); !guard.ok()) {
    findings.Add(0, "--web.config.file", guard.error().message());
  }

  // Joins both records so that one document shows the exporter's values and the settings together.
  platform::yaml::Record in_force = exporter::ConfigRecord(config);
  in_force.Include(config::SettingsRecord(settings));
  std::string effective =
      fmt::format("# The configuration in force, every default written out.\n{}",
                  platform::yaml::Encode(in_force));
  // Printed even when there are findings. Keeping them on stderr leaves stdout as plain YAML that
  // can be redirected to a file, its heading being a YAML comment.
  std::fwrite(effective.data(), 1, effective.size(), stdout);
  for (const std::string& line : findings.Lines()) std::fprintf(stderr, "%s\n", line.c_str());
  std::size_t n = findings.Lines().size();
  if (n == 0) {
    std::fprintf(stderr, "%s: no problem found\n", file.c_str());
    return 0;
  }
  std::fprintf(stderr, "%s: %zu problem%s found\n", file.c_str(), n, n == 1 ? "" : "s");
  return 1;
}

}  // namespace mailgauge
