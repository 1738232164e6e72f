// A record of a Postfix queue file as Postfix writes it: one type byte, the
// length in 7-bit groups (low group first, high bit on all but the last),
// then the data. For test fixtures and benchmark spools.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace testsupport {

inline std::string QueueRecord(char type, std::string_view data) {
  std::string out(1, type);
  std::size_t len = data.size();
  do {
    auto group = static_cast<unsigned char>(len & 0x7f);
    len >>= 7;
    if (len != 0) group |= 0x80;
    out.push_back(static_cast<char>(group));
  } while (len != 0);
  return out.append(data);
}

}  // namespace testsupport
