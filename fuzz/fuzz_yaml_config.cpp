// Feeds arbitrary bytes, as a configuration file, to the decoding of both
// records. Beyond crashes and sanitizer findings it checks the promises of
// the decoder: a refused document (malformed, too deep, too large with its
// aliases expanded, or no document at all) sets nothing, and every failure
// says why.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/settings.h"
#include "exporter/config.h"
#include "platform/yaml/yaml.h"

namespace {

namespace yaml = platform::yaml;
using mailgauge::config::Settings;
using mailgauge::exporter::Config;

bool SameConfig(const Config& a, const Config& b) {
  return a.Logging.Level == b.Logging.Level && a.Logging.LogPath == b.Logging.LogPath &&
         a.Logging.MaxSize == b.Logging.MaxSize && a.Logging.MaxAge == b.Logging.MaxAge &&
         a.Address == b.Address && a.Port == b.Port && a.MetricsPath == b.MetricsPath;
}

bool SetNothing(const platform::Error& err) {
  return err.Is(yaml::Errc::kSyntax) || err.Is(yaml::Errc::kTooDeep) ||
         err.Is(yaml::Errc::kTooLarge) || err.Is(yaml::Errc::kEOF);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  const Config& defaults = mailgauge::exporter::DefaultConfig();
  Config config = defaults;
  platform::Error err = yaml::Decode(text, mailgauge::exporter::ConfigRecord(config));
  if (err && err.message().empty()) std::abort();
  if (SetNothing(err) && !SameConfig(config, defaults)) std::abort();

  Settings settings{"http://before", true};
  err = yaml::Decode(text, mailgauge::config::SettingsRecord(settings), yaml::EmptyInput::kEOF);
  if (err && err.message().empty()) std::abort();
  if (SetNothing(err) && (settings.ScrapeUri != "http://before" || !settings.Insecure)) {
    std::abort();
  }
  return 0;
}
