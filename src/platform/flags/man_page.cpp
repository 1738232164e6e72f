// The roff manual page of "--help-man".
#include "platform/flags/flags.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace platform::flags {
namespace {

// Roff text: backslashes doubled as \e, a leading control character
// neutralised, hyphens made literal.
std::string RoffEscape(std::string_view text) {
  std::string out;
  // \& prints nothing but fills the first column, so a text like ".conf files" is shown as text,
  // not run as a request.
  if (!text.empty() && (text.front() == '.' || text.front() == '\'')) out += "\\&";
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else if (c == '\n') {
      // Roff fills lines together; the .br keeps the text's own line break.
      out += "\n.br\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string Parser::ManPage(std::string_view program) const {
  std::string upper(program);
  // toupper is undefined for a negative value, which a plain char may hold, hence the unsigned
  // parameter.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  std::string out = fmt::format(".TH \"{}\" 1 \"\" \"{}\" \"User Commands\"\n", RoffEscape(upper),
                                RoffEscape(program));
  out += ".SH NAME\n" + RoffEscape(program);
  if (!description_.empty()) out += " \\- " + RoffEscape(description_);
  out += "\n.SH SYNOPSIS\n.B " + RoffEscape(program) + "\n[\\fIflags\\fR]\n";
  if (!description_.empty()) out += ".SH DESCRIPTION\n" + RoffEscape(description_) + "\n";
  out += ".SH OPTIONS\n";
  for (const Flag* f : Ordered(true)) {
    out += ".TP\n";
    // .TP takes the single line after it as the tag, so the short form ends without a newline and
    // the long form joins it.
    if (f->short_) out += fmt::format("\\fB\\-{}\\fR, ", RoffEscape(std::string(1, *f->short_)));
    std::string form = f->LongForm();
    // Split at the first '=' only, so one inside a default stays in the italic value:
    // --config="a=b" gives --config in bold and "a=b" in italics. A switch has no value part.
    std::size_t eq = form.find('=');
    if (eq == std::string::npos) {
      out += "\\fB" + RoffEscape(form) + "\\fR\n";
    } else {
      out += "\\fB" + RoffEscape(form.substr(0, eq)) + "\\fR=\\fI" +
             RoffEscape(form.substr(eq + 1)) + "\\fR\n";
    }
    out += RoffEscape(f->help_) + "\n";
  }
  for (const ManSection& section : man_sections_) {
    out += ".SH " + RoffEscape(section.title) + "\n";
    for (const auto& [term, text] : section.items) {
      out += term.empty() ? ".PP\n" : ".TP\n\\fB" + RoffEscape(term) + "\\fR\n";
      out += RoffEscape(text) + "\n";
    }
  }
  return out;
}

}  // namespace platform::flags
