// The master's start line, which names the running Postfix version.
//
//   MasterStartVersion("master", "daemon started -- version 3.7.11, configuration /etc/postfix")
//   // "3.7.11"
//
// Pure function; thread-safe.
#pragma once

#include <string_view>

namespace mailgauge::maillog {

// The version of `text` when the service is the master itself and the text
// is, whole, "daemon started -- version V, configuration /DIR" with V free of
// blanks and commas; empty otherwise. V is not checked further here.
std::string_view MasterStartVersion(std::string_view service, std::string_view text);

}  // namespace mailgauge::maillog
