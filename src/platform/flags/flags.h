// A small command-line flag parser: long names, one-letter short forms,
// defaults, a generated usage listing, a manual page, shell completion, and
// one-line errors.
//
//   platform::flags::Parser& parser = platform::flags::CommandLine();
//   std::string config;
//   parser.String("config", "Configuration file", config).Short('c').Default("/etc/x.yaml");
//   platform::flags::ParseOrExit(parser, platform::flags::InvocationName("prog"),
//                                platform::flags::ProcessArguments());
//
// Forms: "--name value", "--name=value", "-x value" and "-xvalue"; switches
// are turned on by "--name" (or "--name=true") and off by "--no-name"; short
// switches may be grouped ("-ab"). "--" ends the flags. Positional arguments
// are refused, and nothing is read from the environment.
//
// Besides "--help" every parser has hidden flags of its own: "--help-long"
// (the listing with the hidden flags), "--help-man" (a roff manual page),
// "--completion-script-bash" and "--completion-script-zsh".
//
// The parser is flags.cpp; what it generates from the flag table lives beside
// it: usage.cpp (the listings), man_page.cpp and completion.cpp.
//
// Not thread-safe: declare and parse on one thread, before the values are
// shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace platform::flags {

// One declared flag. Its value lives in a variable of the declaring code; the
// flag writes it when the command line is parsed.
class Flag {
 public:
  Flag& Short(char letter);
  // The value's text when the flag is absent; parsed like a given value.
  Flag& Default(std::string text);
  // Left out of the usage listing (but not of --help-long).
  Flag& Hidden();
  // Shell completion offers file names for the value.
  Flag& CompletesFiles();

 private:
  friend class Parser;
  // A switch of the parser itself (help and its kin): no "--no-" form.
  enum class Kind { kString, kSwitch, kAction, kDuration, kInteger };
  using Setter = std::function<Error(std::string_view)>;
  Flag(std::string name, std::string help, Kind kind, Setter set, std::function<void()> reset);
  bool TakesValue() const { return kind_ != Kind::kSwitch && kind_ != Kind::kAction; }
  // "--name=VALUE" for a value flag, where VALUE is the default (quoted for
  // text) or else the upper-cased name; "--[no-]name" for a switch.
  std::string LongForm() const;

  std::string name_;
  std::string help_;
  Kind kind_;
  Setter set_;
  std::function<void()> reset_;  // the zero value, before the default applies
  std::optional<char> short_;
  std::string default_;
  bool hidden_ = false;
  bool completes_files_ = false;
};

// What a successful parse asks the program to do.
enum class Action {
  kRun,             // go on with the values set
  kHelp,            // print Usage() on standard error
  kHelpLong,        // print UsageLong() on standard error
  kHelpMan,         // print ManPage() on standard output
  kCompletionBash,  // print BashCompletion() on standard output
  kCompletionZsh,   // print ZshCompletion() on standard output
  kCommand,         // run the command flag given, with every flag set
};

class Parser {
 public:
  // Declares "--help" and the hidden flags of the parser itself.
  Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // A one-line description for the listing and the manual page.
  void SetDescription(std::string text) { description_ = std::move(text); }
  // A section of the manual page after OPTIONS, in the order added: each item
  // a term in bold with its text, or with an empty term a paragraph.
  struct ManSection {
    std::string title;
    std::vector<std::pair<std::string, std::string>> items;
  };
  void AddManSection(ManSection section) { man_sections_.push_back(std::move(section)); }

  // Declarations, listed in this order. A name or letter already taken is a
  // programming error and ends the process.
  Flag& String(std::string name, std::string help, std::string& target);
  Flag& Switch(std::string name, std::string help, bool& target);
  // A duration text (see platform/units/duration.h); a number without a unit
  // is refused, except 0.
  Flag& Duration(std::string name, std::string help, std::chrono::nanoseconds& target);
  // A decimal number, perhaps with a fraction or an exponent, cut toward zero:
  // "2.9" gives 2 and "1e3" gives 1000.
  Flag& Integer(std::string name, std::string help, std::int64_t& target);

  // A flag that, given, runs `run` once every flag is set instead of the
  // program, which exits with what it returns (help still comes first).
  Flag& Command(std::string name, std::string help, std::function<int()> run);

  Flag& HelpFlag() { return *help_flag_; }

  // After a parse that gave Action::kCommand: runs the command, for its status.
  int RunCommand() const { return command_(); }

  // Sets every flag to its default, then applies `args` (the arguments after
  // the program path). The error's text is the reason alone, e.g.
  // "unknown long flag '--version'".
  Result<Action> Parse(std::span<const std::string> args);

  // The listings and scripts; `program` is the name the user typed.
  std::string Usage(std::string_view program) const;
  std::string UsageLong(std::string_view program) const;
  std::string ManPage(std::string_view program) const;
  std::string BashCompletion(std::string_view program) const;
  std::string ZshCompletion(std::string_view program) const;

 private:
  Flag& Add(std::string name, std::string help, Flag::Kind kind, Flag::Setter set,
            std::function<void()> reset);
  Flag& ActionFlag(std::string name, std::string help, bool& target);
  Flag* FindLong(std::string_view name) const;
  Flag* FindShort(char letter) const;
  Error ParseLong(std::string_view token, std::span<const std::string> args, std::size_t& next);
  Error ParseShort(std::string_view token, std::span<const std::string> args, std::size_t& next);
  // The visible flags in declaration order, then (when asked) the hidden ones.
  std::vector<const Flag*> Ordered(bool with_hidden) const;
  std::string Listing(std::string_view program, bool with_hidden) const;

  std::vector<std::unique_ptr<Flag>> flags_;
  std::string description_;
  std::vector<ManSection> man_sections_;
  Flag* help_flag_ = nullptr;
  bool help_ = false;
  bool help_long_ = false;
  bool help_man_ = false;
  bool completion_bash_ = false;
  bool completion_zsh_ = false;
  std::function<int()> command_;
};

// The process-wide parser that the modules declare their flags on.
Parser& CommandLine();

// Records the process's arguments; the entry calls it before anything parses.
void SetProcessArguments(int argc, const char* const* argv);
// The arguments after the program path, as recorded.
std::span<const std::string> ProcessArguments();
// The last path element of the recorded program path, or `fallback` when the
// process was started without one.
std::string InvocationName(std::string_view fallback);

// Parses; on an error writes "<program>: error: <reason>, try --help" to
// standard error and exits with status 1; on a help or script request prints
// it and exits with status 0; a command flag exits with the command's status.
// Returns only when the program should run.
void ParseOrExit(Parser& parser, std::string_view program, std::span<const std::string> args);

}  // namespace platform::flags
