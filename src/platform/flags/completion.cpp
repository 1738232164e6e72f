// The bash and zsh completion scripts of "--completion-script-bash" and
// "--completion-script-zsh".
#include "platform/flags/flags.h"

#include <cctype>

#include <fmt/format.h>

namespace platform::flags {
namespace {

// A text inside single quotes in a shell script.
std::string ShellQuote(std::string_view text) {
  // A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// A name usable in a shell function name.
std::string ShellIdentifier(std::string_view text) {
  // Every other byte becomes an underscore, so my-tool gives my_tool. The cast keeps isalnum
  // defined for bytes above 0x7f.
  std::string out;
  for (char c : text) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
    out += ok ? c : '_';
  }
  return out;
}

// A description or value word inside an option of zsh's _arguments.
std::string ZshArgumentEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    // These characters delimit the parts of an _arguments specification, so they get a backslash;
    // a newline becomes a space to keep the option on one line.
    if (c == '\\' || c == '[' || c == ']' || c == ':') out += '\\';
    if (c == '\n') c = ' ';
    out += c;
  }
  return out;
}

}  // namespace

std::string Parser::BashCompletion(std::string_view program) const {
  std::string words;
  std::string files;
  std::string values;
  for (const auto& f : flags_) {
    if (f->hidden_) continue;
    std::string forms = "--" + f->name_;
    if (f->short_) forms = fmt::format("-{}|{}", *f->short_, forms);
    if (f->kind_ == Flag::Kind::kSwitch) {
      words += fmt::format(" --{} --no-{}", f->name_, f->name_);
    } else {
      words += " --" + f->name_;
    }
    if (!f->TakesValue()) continue;
    // The forms are joined with "|" because each list becomes one case pattern in the script, such
    // as -f|--file. A flag in either list is matched against the word before the cursor.
    std::string& list = f->completes_files_ ? files : values;
    if (!list.empty()) list += '|';
    list += forms;
  }
  std::string fn = fmt::format("_{}_complete", ShellIdentifier(program));
  std::string out = fmt::format(
      "# bash completion for {0}: source it, or put it into a\n"
      "# bash-completion directory.\n"
      "{1}() {{\n"
      "  local cur=${{COMP_WORDS[COMP_CWORD]}} prev=\n"
      "  (( COMP_CWORD > 0 )) && prev=${{COMP_WORDS[COMP_CWORD-1]}}\n"
      "  # \"--flag=value\" splits at the equals sign.\n"
      "  if [[ $cur == = ]]; then\n"
      "    cur=\n"
      "  elif [[ $prev == = ]] && (( COMP_CWORD > 1 )); then\n"
      "    prev=${{COMP_WORDS[COMP_CWORD-2]}}\n"
      "  fi\n"
      "  case $prev in\n",
      program, fn);
  if (!files.empty()) {
    out += fmt::format(
        "    {})\n"
        "      compopt -o filenames 2>/dev/null\n"
        "      mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n"
        "      return 0 ;;\n",
        files);
  }
  if (!values.empty()) {
    out += fmt::format(
        "    {})\n"
        "      COMPREPLY=()\n"
        "      return 0 ;;\n",
        values);
  }
  // Every form in words was added with a leading space, which substr(1) drops. It needs words to
  // be non-empty, which the visible help flag declared by the constructor provides.
  out += fmt::format(
      "  esac\n"
      "  mapfile -t COMPREPLY < <(compgen -W {} -- \"$cur\")\n"
      "}}\n"
      "complete -F {} {}\n",
      ShellQuote(words.substr(1)), fn, ShellQuote(program));
  return out;
}

std::string Parser::ZshCompletion(std::string_view program) const {
  std::string fn = fmt::format("_{}", ShellIdentifier(program));
  std::string out = fmt::format(
      "#compdef {0}\n"
      "# zsh completion for {0}: put it into a directory of $fpath as\n"
      "# {1}, or source it after compinit.\n"
      "{1}() {{\n"
      "  _arguments -s",
      program, fn);
  for (const auto& f : flags_) {
    if (f->hidden_) continue;
    std::string help = ZshArgumentEscape(f->help_);
    std::string action;
    if (f->TakesValue()) {
      std::string form = f->LongForm();
      // LongForm gives --name=WORD for a flag with a value, so the text after the first equals
      // sign is the placeholder to show.
      std::string word = ZshArgumentEscape(form.substr(form.find('=') + 1));
      // A single space as the action tells zsh that a value is expected but that there is nothing
      // to offer for it.
      action = fmt::format(":{}:{}", word, f->completes_files_ ? "_files" : " ");
    }
    std::string suffix = f->TakesValue() ? "=" : "";
    std::string option;
    if (f->short_) {
      // The braces sit outside the quotes so that zsh expands them into one specification per
      // form: '(-f --file)'{-f+,--file=}'[help]:FILE:_files'. The list in parentheses stops either
      // form being offered once one is present.
      option = fmt::format("'(-{0} --{1})'{{-{0}{2},--{1}{3}}}'[{4}]{5}'", *f->short_, f->name_,
                           f->TakesValue() ? "+" : "", suffix, help, action);
    } else if (f->kind_ == Flag::Kind::kSwitch) {
      option = fmt::format("'(--{0} --no-{0})--{0}[{1}]' '(--{0} --no-{0})--no-{0}[{1} (off)]'",
                           f->name_, help);
    } else {
      option = fmt::format("'--{}{}[{}]{}'", f->name_, suffix, help, action);
    }
    out += " \\\n    " + option;
  }
  // When zsh autoloads the file, its body runs as the first completion call, so it must call the
  // function it has just defined. When sourced, it only registers the function.
  out += fmt::format(
      "\n}}\n"
      "if [[ $zsh_eval_context[-1] == loadautofunc ]]; then\n"
      "  {0} \"$@\"\n"
      "else\n"
      "  compdef {0} {1}\n"
      "fi\n",
      fn, ShellQuote(program));
  return out;
}

}  // namespace platform::flags
