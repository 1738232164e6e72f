// The usage listings: "--help" and "--help-long".
#include "platform/flags/flags.h"

#include <algorithm>

#include <fmt/format.h>

namespace platform::flags {
namespace {

// Flags longer than this in the listing put their help on the next line.
constexpr std::size_t kMaxLeftColumn = 28;

}  // namespace

std::string Parser::Listing(std::string_view program, bool with_hidden) const {
  std::string out = fmt::format("usage: {} [<flags>]\n\n", program);
  if (!description_.empty()) out += description_ + "\n\n";
  out += "Flags:\n";
  struct Row {
    std::string left;
    const Flag* flag;
  };
  std::vector<Row> rows;
  std::size_t width = 0;
  for (const Flag* f : Ordered(with_hidden)) {
    // Without a letter, six spaces stand in for "  -c, ", so the long names line up.
    std::string left =
        f->short_ ? fmt::format("  -{}, {}", *f->short_, f->LongForm()) : "      " + f->LongForm();
    // Only rows that fit set the column, so one long flag does not push all help to the right.
    // With rows of 17 and 40 characters width is 17: the first is padded to 17, the second stands
    // alone and its help starts after 19 spaces. If no row fits, width stays 0.
    if (left.size() <= kMaxLeftColumn) width = std::max(width, left.size());
    rows.push_back({std::move(left), f});
  }
  for (const Row& row : rows) {
    if (row.left.size() <= width) {
      out += fmt::format("{:<{}}  {}\n", row.left, width, row.flag->help_);
    } else {
      out += fmt::format("{}\n{:<{}}  {}\n", row.left, "", width, row.flag->help_);
    }
  }
  return out + "\n";
}

// Two passes keep declaration order within each group. The pointers are to flags that flags_ owns,
// so they must not outlive the parser.
std::vector<const Flag*> Parser::Ordered(bool with_hidden) const {
  std::vector<const Flag*> out;
  for (const auto& f : flags_) {
    if (!f->hidden_) out.push_back(f.get());
  }
  for (const auto& f : flags_) {
    if (f->hidden_ && with_hidden) out.push_back(f.get());
  }
  return out;
}

std::string Parser::Usage(std::string_view program) const { return Listing(program, false); }

std::string Parser::UsageLong(std::string_view program) const { return Listing(program, true); }

}  // namespace platform::flags
