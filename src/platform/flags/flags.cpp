/*
 * Declares command-line flags, parses arguments against them and carries out the action they
 * select. Each declaring method wraps its target variable in a setter and a reset function and
 * stores both through Add. Parse runs the resets and defaults, then passes each token to ParseLong
 * or ParseShort, which find the flag and call its setter. ParseOrExit builds on Parse and either
 * returns to the caller or ends the process. Targets are held by reference, so they must outlive
 * any parsing, and flags must be declared before it.
 */
#include "platform/flags/flags.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/units/decimal.h"
#include "platform/units/duration.h"

namespace platform::flags {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

Result<std::int64_t> ParseTruncatedInteger(std::string_view text) {
  if (!units::IsDecimalNumber(text)) return Error(fmt::format("invalid number {:?}", text));
  // Syntax checked above, so strtod reads it all; the "C" locale keeps the
  // decimal point a "." whatever the process set.
  static const locale_t kCLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
  std::string copy(text);
  errno = 0;
  double value = strtod_l(copy.c_str(), nullptr, kCLocale);
  // ERANGE is also set for a number too small for a double; that one is let through and truncates
  // to 0. Only overflow to infinity is refused.
  if (errno == ERANGE && std::isinf(value)) {
    return Error(fmt::format("number {:?} out of range", text));
  }
  // Truncation goes toward zero: 2.9 becomes 2 and -2.9 becomes -2.
  value = std::trunc(value);
  // 2^63 is exact in a double; anything at or past it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  // The check must come before the cast, since converting a double that does not fit is undefined.
  // The limits are uneven because -2^63 itself fits in the result and 2^63 does not.
  if (value >= kLimit || value < -kLimit)
    return Error(fmt::format("number {:?} out of range", text));
  return static_cast<std::int64_t>(value);
}

// Case does not matter, so TRUE and true are the same. ParseLong replaces this error with one that
// names the flag; for a bad default, Parse puts the flag's name in front of it.
Result<bool> ParseSwitchValue(std::string_view text) {
  std::string word = Lower(text);
  if (word == "true" || word == "1") return true;
  if (word == "false" || word == "0") return false;
  return Error("not true or false");
}

// A token as the user typed it, but with control characters escaped, so that
// an error stays on one line.
std::string Printable(std::string_view token) {
  std::string out;
  for (char c : token) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      // An escape byte, for example, shows as \x1b. Bytes from 0x80 up fall through unchanged,
      // which keeps UTF-8 text readable.
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

// The bytes of the UTF-8 sequence that starts `s`, for naming a short flag.
std::string_view FirstCharacter(std::string_view s) {
  // The text must not be empty. The lead byte gives the length, so 0xC3 means two bytes, and the
  // min below covers a sequence cut off by the end of the text.
  auto lead = static_cast<unsigned char>(s.front());
  std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return s.substr(0, std::min(n, s.size()));
}

}  // namespace

Flag::Flag(std::string name, std::string help, Kind kind, Setter set, std::function<void()> reset)
    : name_(std::move(name)),
      help_(std::move(help)),
      kind_(kind),
      set_(std::move(set)),
      reset_(std::move(reset)) {}

Flag& Flag::Short(char letter) {
  short_ = letter;
  return *this;
}

// The text goes through the flag's own setter at every Parse, so it must be in the form a user
// would type. An empty text counts as no default.
Flag& Flag::Default(std::string text) {
  default_ = std::move(text);
  return *this;
}

Flag& Flag::Hidden() {
  hidden_ = true;
  return *this;
}

Flag& Flag::CompletesFiles() {
  completes_files_ = true;
  return *this;
}

// The form shown for a flag: --[no-]name for a switch, and for a flag with a value its default,
// quoted if it is a string, or else the name in capitals. A flag named timeout with no default
// gives --timeout=TIMEOUT. ZshCompletion relies on the equals sign being there for flags with a
// value.
std::string Flag::LongForm() const {
  if (kind_ == Kind::kAction) return "--" + name_;
  if (kind_ == Kind::kSwitch) return "--[no-]" + name_;
  std::string word;
  if (!default_.empty()) {
    word = kind_ == Kind::kString ? fmt::format("\"{}\"", default_) : default_;
  }
  if (word.empty()) {
    word = name_;
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  }
  return fmt::format("--{}={}", name_, word);
}

// The built-in flags write to the parser's own members through references, so a parser must stay
// where it was constructed.
Parser::Parser() {
  help_flag_ = &ActionFlag(
      "help", "Show context-sensitive help (also try --help-long and --help-man).", help_);
  ActionFlag("help-long", "Generate long help.", help_long_).Hidden();
  ActionFlag("help-man", "Generate a man page.", help_man_).Hidden();
  ActionFlag("completion-script-bash", "Generate completion script for bash.", completion_bash_)
      .Hidden();
  ActionFlag("completion-script-zsh", "Generate completion script for ZSH.", completion_zsh_)
      .Hidden();
}

Flag& Parser::Add(std::string name, std::string help, Flag::Kind kind, Flag::Setter set,
                  std::function<void()> reset) {
  // A repeated name is a programming mistake, so it stops the process at declaration instead of
  // reaching the user as a parse error.
  if (name.empty() || FindLong(name) != nullptr) {
    std::fprintf(stderr, "flag '--%s' declared twice or without a name\n", name.c_str());
    std::abort();
  }
  // Each flag has its own allocation, so the reference returned here stays valid while flags_
  // grows.
  flags_.push_back(std::unique_ptr<Flag>(
      new Flag(std::move(name), std::move(help), kind, std::move(set), std::move(reset))));
  return *flags_.back();
}

Flag& Parser::ActionFlag(std::string name, std::string help, bool& target) {
  return Add(
      std::move(name), std::move(help), Flag::Kind::kAction,
      [&target](std::string_view) {
        target = true;
        return Error();
      },
      [&target] { target = false; });
}

Flag& Parser::Command(std::string name, std::string help, std::function<int()> run) {
  return Add(
      std::move(name), std::move(help), Flag::Kind::kAction,
      [this, run = std::move(run)](std::string_view) {
        // Only records the function, so nothing runs during parsing. If several commands are
        // given, the last one replaces the others.
        command_ = run;
        return Error();
      },
      [this] { command_ = nullptr; });
}

Flag& Parser::String(std::string name, std::string help, std::string& target) {
  return Add(
      std::move(name), std::move(help), Flag::Kind::kString,
      [&target](std::string_view text) {
        target = std::string(text);
        return Error();
      },
      [&target] { target.clear(); });
}

Flag& Parser::Switch(std::string name, std::string help, bool& target) {
  return Add(
      std::move(name), std::move(help), Flag::Kind::kSwitch,
      [&target](std::string_view text) {
        Result<bool> on = ParseSwitchValue(text);
        // On a bad value the target keeps what it held; the other setters that convert text do the
        // same.
        if (!on.ok()) return on.error();
        target = on.value();
        return Error();
      },
      [&target] { target = false; });
}

Flag& Parser::Duration(std::string name, std::string help, std::chrono::nanoseconds& target) {
  return Add(
      std::move(name), std::move(help), Flag::Kind::kDuration,
      [&target](std::string_view text) {
        Result<units::Duration> d = units::ParseDuration(text);
        if (!d.ok()) return d.error();
        target = d.value();
        return Error();
      },
      [&target] { target = std::chrono::nanoseconds(0); });
}

Flag& Parser::Integer(std::string name, std::string help, std::int64_t& target) {
  return Add(
      std::move(name), std::move(help), Flag::Kind::kInteger,
      [&target](std::string_view text) {
        Result<std::int64_t> n = ParseTruncatedInteger(text);
        if (!n.ok()) return n.error();
        target = n.value();
        return Error();
      },
      [&target] { target = 0; });
}

Flag* Parser::FindLong(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name_ == name) return f.get();
  }
  return nullptr;
}

Flag* Parser::FindShort(char letter) const {
  // If two flags share a letter, the one declared first is found.
  for (const auto& f : flags_) {
    if (f->short_ == letter) return f.get();
  }
  return nullptr;
}

Result<Action> Parser::Parse(std::span<const std::string> args) {
  for (const auto& f : flags_) {
    // Resetting before applying the default makes a second Parse start afresh, with nothing left
    // over from the first.
    f->reset_();
    if (f->default_.empty()) continue;
    if (Error err = f->set_(f->default_)) {
      return Error(fmt::format("invalid default for flag '--{}': {}", f->name_, err.message()));
    }
  }
  std::size_t next = 0;
  while (next < args.size()) {
    std::string_view token = args[next++];
    // There are no positional arguments, so "--" may only come last; anything after it is an
    // error.
    if (token == "--") {
      if (next < args.size()) {
        return Error(fmt::format("unexpected argument '{}'", Printable(args[next])));
      }
      break;
    }
    // An empty token and a lone "-" are refused here too, which also makes token[1] below valid.
    if (token.size() < 2 || token.front() != '-') {
      return Error(fmt::format("unexpected argument '{}'", Printable(token)));
    }
    // Both functions take next by reference and move it on when a flag uses the following token as
    // its value.
    Error err = token[1] == '-' ? ParseLong(token, args, next) : ParseShort(token, args, next);
    if (err) return err;
  }
  // Reached only once every token has parsed, so a bad flag is reported even next to --help. The
  // order decides when several are given: help comes before the scripts, and a command runs only
  // if none of these is set.
  if (help_) return Action::kHelp;
  if (help_long_) return Action::kHelpLong;
  if (help_man_) return Action::kHelpMan;
  if (completion_bash_) return Action::kCompletionBash;
  if (completion_zsh_) return Action::kCompletionZsh;
  if (command_) return Action::kCommand;
  return Action::kRun;
}

Error Parser::ParseLong(std::string_view token, std::span<const std::string> args,
                        std::size_t& next) {
  std::string_view body = token.substr(2);
  std::optional<std::string_view> value;
  // Splits at the first equals sign, so --a=b=c gives the value b=c. An optional keeps --a= (an
  // empty value) apart from --a (no value).
  if (std::size_t eq = body.find('='); eq != std::string_view::npos) {
    value = body.substr(eq + 1);
    body = body.substr(0, eq);
  }
  std::string shown = Printable(fmt::format("--{}", body));
  Flag* flag = FindLong(body);
  if (flag == nullptr) {
    // The exact name was tried first, so a flag whose own name starts with "no-" wins over the
    // negation of a switch.
    Flag* negated = body.starts_with("no-") ? FindLong(body.substr(3)) : nullptr;
    if (negated == nullptr || negated->kind_ != Flag::Kind::kSwitch) {
      return Error(fmt::format("unknown long flag '{}'", shown));
    }
    if (value) return Error(fmt::format("flag '{}' takes no value", shown));
    return negated->set_("false");
  }
  if (flag->kind_ == Flag::Kind::kAction) {
    if (value) return Error(fmt::format("flag '{}' takes no value", shown));
    return flag->set_("");
  }
  if (flag->kind_ == Flag::Kind::kSwitch) {
    if (!value) return flag->set_("true");
    if (Error err = flag->set_(*value)) {
      return Error(fmt::format("invalid value '{}' for switch '{}'", Printable(*value), shown));
    }
    return {};
  }
  if (!value) {
    if (next >= args.size()) return Error(fmt::format("expected argument for flag '{}'", shown));
    // The next token is taken whatever it looks like, even if it starts with a dash.
    value = args[next++];
  }
  return flag->set_(*value);
}

// Handles one token that may bundle several letters. With a switch v and an integer n, -vn5 turns
// v on and then gives n the rest, "5"; with -vn 5 the value comes from the next token. A flag with
// a value therefore ends the bundle.
Error Parser::ParseShort(std::string_view token, std::span<const std::string> args,
                         std::size_t& next) {
  std::string_view letters = token.substr(1);
  while (!letters.empty()) {
    Flag* flag = FindShort(letters.front());
    std::string shown = Printable(fmt::format("-{}", FirstCharacter(letters)));
    if (flag == nullptr) return Error(fmt::format("unknown short flag '{}'", shown));
    letters.remove_prefix(1);
    if (!flag->TakesValue()) {
      // An action's setter ignores the text, so "true" serves both actions and switches.
      if (Error err = flag->set_("true")) return err;
      continue;
    }
    std::string_view value = letters;
    if (value.empty()) {
      if (next >= args.size()) return Error(fmt::format("expected argument for flag '{}'", shown));
      value = args[next++];
    }
    return flag->set_(value);
  }
  return {};
}

// Constructed at the first call, so flags can be declared on it even from static initializers in
// other files.
Parser& CommandLine() {
  static Parser parser;
  return parser;
}

namespace {
struct ProcessArgs {
  std::string program;
  std::vector<std::string> args;
};
ProcessArgs& Recorded() {
  static ProcessArgs recorded;
  return recorded;
}
}  // namespace

void SetProcessArguments(int argc, const char* const* argv) {
  ProcessArgs& r = Recorded();
  r.program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  // Skips the program name: argc 3 records argv[1] and argv[2]. With argc 0 both ends equal argv
  // and the list is empty.
  r.args.assign(argv + std::min(argc, 1), argv + std::max(argc, 0));
}

// The span points into the recorded list, so a later SetProcessArguments invalidates it.
std::span<const std::string> ProcessArguments() { return Recorded().args; }

std::string InvocationName(std::string_view fallback) {
  std::string_view path = Recorded().program;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // /usr/bin/tool gives tool. The size check keeps a path of just "/" as it is, since cutting
  // after its slash would leave nothing.
  if (std::size_t slash = path.rfind('/'); slash != std::string_view::npos && path.size() > 1) {
    path = path.substr(slash + 1);
  }
  return path.empty() ? std::string(fallback) : std::string(path);
}

// Returns only when the program should run normally; every other outcome ends the process, with
// status 1 for a parse error, the command's own status for a command and 0 otherwise.
void ParseOrExit(Parser& parser, std::string_view program, std::span<const std::string> args) {
  Result<Action> action = parser.Parse(args);
  if (!action.ok()) {
    std::fputs(
        fmt::format("{}: error: {}, try --help\n", program, action.error().message()).c_str(),
        stderr);
    std::fflush(stderr);
    std::exit(1);
  }
  std::string text;
  std::FILE* to = stdout;
  switch (action.value()) {
    case Action::kRun:
      return;
    case Action::kHelp:
      // Help goes to stderr, while the man page and the completion scripts keep stdout, where they
      // can be redirected into a file.
      text = parser.Usage(program), to = stderr;
      break;
    case Action::kHelpLong:
      text = parser.UsageLong(program), to = stderr;
      break;
    case Action::kHelpMan:
      text = parser.ManPage(program);
      break;
    case Action::kCompletionBash:
      text = parser.BashCompletion(program);
      break;
    case Action::kCompletionZsh:
      text = parser.ZshCompletion(program);
      break;
    case Action::kCommand: {
      int status = parser.RunCommand();
      std::fflush(nullptr);
      std::exit(status);
    }
  }
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(nullptr);
  std::exit(0);
}

}  // namespace platform::flags
