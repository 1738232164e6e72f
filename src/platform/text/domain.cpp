/*
 * Reduces a mail address to its domain as a label, in one pass over the part after the last "@". A
 * single unacceptable byte makes the whole result kInvalidDomain.
 */
#include "platform/text/domain.h"

#include "platform/text/text.h"

namespace platform::text {

std::string DomainLabel(std::string_view address) {
  // The last "@" counts because a quoted local part may hold one: "a@b"@example.com gives
  // example.com.
  std::size_t at = address.rfind('@');
  if (at == std::string_view::npos) {
    return std::string(address.empty() ? kInvalidDomain : kLocalDomain);
  }
  std::string_view domain = address.substr(at + 1);
  // "example.com." is the absolute form of "example.com": one name, one label.
  if (domain.ends_with('.')) domain.remove_suffix(1);
  // One dot is already gone, so a second, as in "a..", is refused.
  if (domain.empty() || domain.ends_with('.') || domain.size() > kMaxDomainBytes) {
    return std::string(kInvalidDomain);
  }
  std::string label;
  // The extra byte is room for the dot a reserved name gets below.
  label.reserve(domain.size() + 1);
  for (std::size_t i = 0; i < domain.size();) {
    char c = domain[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      std::size_t n = Utf8ShownSequenceLength(domain.substr(i));
      if (n == 0) return std::string(kInvalidDomain);
      label.append(domain.substr(i, n));
      i += n;
      continue;
    }
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '[' || c == ']' || c == ':')) {
      return std::string(kInvalidDomain);
    }
    label.push_back(c);
    ++i;
  }
  for (std::string_view reserved : {kOtherDomain, kUnknownDomain, kLocalDomain, kInvalidDomain}) {
    if (label == reserved) label.push_back('.');
  }
  return label;
}

}  // namespace platform::text
