// The domain of a mail address as a label value: lower-cased, checked, and
// never any of the local part.
//
//   platform::text::DomainLabel("Bob@Example.COM.")  // "example.com"
//   platform::text::DomainLabel("root")              // "local"
//   platform::text::DomainLabel("a@other")           // "other.": not the bucket of the rest
//
// Thread-safe (pure functions).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

// Labels of what is not a domain of its own. A domain is shown without its
// trailing dot, so none of them names one: DomainLabel shows a domain that
// reads as one of them in its absolute form ("other."), the same DNS name.
inline constexpr std::string_view kOtherDomain = "other";      // the rest, past the top ones
inline constexpr std::string_view kUnknownDomain = "unknown";  // the address could not be read
inline constexpr std::string_view kLocalDomain = "local";      // address without "@"
inline constexpr std::string_view kInvalidDomain = "invalid";  // not a label we can show
// The longest domain name DNS allows; longer ones are kInvalidDomain.
inline constexpr std::size_t kMaxDomainBytes = 255;

// What an address shows of itself: the part after its last "@", lower-cased
// and without a trailing dot, when it holds only letters, digits, "-", ".",
// "_", the "[", "]" and ":" of an address literal, and well-formed UTF-8
// beyond ASCII (an IDN) but for hidden format characters, in 1 to
// kMaxDomainBytes bytes; with the trailing dot when it reads as one of the
// labels above; kLocalDomain when there is no "@"; kInvalidDomain otherwise.
std::string DomainLabel(std::string_view address);

}  // namespace platform::text
