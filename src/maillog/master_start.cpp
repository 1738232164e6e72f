#include "maillog/master_start.h"

namespace mailgauge::maillog {

std::string_view MasterStartVersion(std::string_view service, std::string_view text) {
  // Only the master writes this line; no other daemon's text, whatever a
  // client put in it, is read.
  if (service != "master") return {};
  constexpr std::string_view kStart = "daemon started -- version ";
  constexpr std::string_view kConfiguration = ", configuration /";
  if (!text.starts_with(kStart)) return {};
  text.remove_prefix(kStart.size());
  std::size_t end = text.find_first_of(", ");
  if (end == 0 || end == std::string_view::npos) return {};
  if (!text.substr(end).starts_with(kConfiguration)) return {};
  return text.substr(0, end);
}

}  // namespace mailgauge::maillog
