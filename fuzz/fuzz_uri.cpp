// Feeds arbitrary bytes, as a command-line scrape URI, to its start-up
// check. Beyond crashes and sanitizer findings it checks the check's
// promises: only an http or https scheme passes, and a refusal is one of the
// two texts, on one line, since it is logged as part of a warning.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "utils/http.h"

namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view uri(reinterpret_cast<const char*>(data), size);
  platform::Error err = mailgauge::utils::ValidateURI(uri);
  if (!err) {
    std::string lower = Lower(uri);
    if (!StartsWith(lower, "http:") && !StartsWith(lower, "https:")) std::abort();
    return 0;
  }
  const std::string& text = err.message();
  if (!StartsWith(text, "invalid URI format: ") && !StartsWith(text, "unsupported scheme: ")) {
    std::abort();
  }
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
  }
  return 0;
}
