// Feeds arbitrary bytes to the duration and byte-size parsers. Beyond crashes
// and sanitizer findings it checks their promises: a parsed duration prints
// as text that reads back to the same count (and so does any count taken
// from the first eight bytes), a byte size ignores the letter case and the
// white space around its unit, and every refusal says why.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/units/byte_size.h"
#include "platform/units/decimal.h"
#include "platform/units/duration.h"

namespace {

namespace units = platform::units;

void RoundTrip(units::Duration d) {
  platform::Result<units::Duration> back = units::ParseDuration(units::FormatDuration(d));
  if (!back.ok() || back.value() != d) std::abort();
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (size >= sizeof(std::int64_t)) {
    std::int64_t count = 0;
    std::memcpy(&count, data, sizeof count);
    RoundTrip(units::Duration(count));
  }

  platform::Result<units::Duration> d = units::ParseDuration(text);
  if (d.ok()) {
    RoundTrip(d.value());
  } else if (d.error().message().empty()) {
    std::abort();
  }

  platform::Result<std::uint64_t> bytes = units::ParseByteSize(text);
  if (!bytes.ok()) {
    if (bytes.error().message().empty()) std::abort();
  } else {
    platform::Result<std::uint64_t> upper = units::ParseByteSize(Upper(text) + " \t");
    if (!upper.ok() || upper.value() != bytes.value()) std::abort();
  }

  (void)units::IsDecimalNumber(text);
  return 0;
}
