/*
 * Exercises the flag parser, largely through one table of flags. Building a Table binds the flags
 * to the fields of its Values; a test then calls Parse and checks the returned Action or error,
 * and often the fields. Three parameterised suites cover accepted spellings, error texts and
 * help-style actions. Others compare generated text (usage, man page, shell completions), run
 * ParseOrExit in a child process where it ends the program, and check the recorded process
 * arguments.
 */
#include "platform/flags/flags.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace platform::flags {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::HasSubstr;
using testing::Not;

// The daemon's flag table, declared on a parser of its own.
struct Values {
  std::string scrape_uri;
  bool insecure = false;
  std::string config;
  nanoseconds interval{0};
  std::int64_t size = 0;
  bool use = false;
};

// The parser keeps hold of the fields of v and writes to them on Parse, so a Table has to stay
// where it was built: a copied parser would still write to the first object's fields.
class Table {
 public:
  Table() {
    parser.String("scrape_uri", "Scrape URI", v.scrape_uri).Short('s');
    parser.Switch("insecure", "Ignore server certificate if using https, Default: false.",
                  v.insecure);
    parser.HelpFlag().Short('h');
    parser.String("config", "Configuration file", v.config)
        .Short('c')
        .Default("/etc/x.yaml")
        .CompletesFiles();
    parser.Duration("rate_limit_interval", "rate limit interval", v.interval).Default("1s");
    parser.Integer("rate_limit_size", "rate limit size", v.size).Default("100");
    parser.Switch("use_ratelimit", "use rate limit", v.use);
  }
  Parser parser;
  Values v;
};

struct FormCase {
  std::vector<std::string> args;
  Values want;
};

// The initialisers follow the order of the fields in Values and repeat the defaults declared in
// Table, so a change to either has to be made here too.
Values Defaults() { return {"", false, "/etc/x.yaml", seconds(1), 100, false}; }

// Starts from the defaults, so a case names just the field it changes. The test compares all six
// fields and so also catches a flag that touches another one.
Values With(auto change) {
  Values v = Defaults();
  change(v);
  return v;
}

class Forms : public testing::TestWithParam<FormCase> {};

TEST_P(Forms, SetValues) {
  Table t;
  Result<Action> action = t.parser.Parse(GetParam().args);
  ASSERT_TRUE(action.ok()) << action.error().message();
  EXPECT_EQ(action.value(), Action::kRun);
  const Values& want = GetParam().want;
  EXPECT_EQ(t.v.scrape_uri, want.scrape_uri);
  EXPECT_EQ(t.v.insecure, want.insecure);
  EXPECT_EQ(t.v.config, want.config);
  EXPECT_EQ(t.v.interval.count(), want.interval.count());
  EXPECT_EQ(t.v.size, want.size);
  EXPECT_EQ(t.v.use, want.use);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Forms,
    testing::Values(
        FormCase{{}, Defaults()},
        FormCase{{"--scrape_uri", "http://a"}, With([](Values& v) { v.scrape_uri = "http://a"; })},
        FormCase{{"--scrape_uri=http://a=b"}, With([](Values& v) { v.scrape_uri = "http://a=b"; })},
        FormCase{{"-s", "http://a"}, With([](Values& v) { v.scrape_uri = "http://a"; })},
        FormCase{{"-shttp://a"}, With([](Values& v) { v.scrape_uri = "http://a"; })},
        FormCase{{"--scrape_uri="}, Defaults()},
        // The next argument is the value, whatever it looks like.
        FormCase{{"-s", "--insecure"}, With([](Values& v) { v.scrape_uri = "--insecure"; })},
        FormCase{{"-c", "/a"}, With([](Values& v) { v.config = "/a"; })},
        FormCase{{"--config", "/a"}, With([](Values& v) { v.config = "/a"; })},
        FormCase{{"-c", "/a", "--config=/b"}, With([](Values& v) { v.config = "/b"; })},
        FormCase{{"--config="}, With([](Values& v) { v.config = ""; })},
        FormCase{{"--insecure"}, With([](Values& v) { v.insecure = true; })},
        FormCase{{"--insecure", "--no-insecure"}, Defaults()},
        FormCase{{"--insecure=TRUE"}, With([](Values& v) { v.insecure = true; })},
        FormCase{{"--use_ratelimit", "--insecure=false"}, With([](Values& v) { v.use = true; })},
        FormCase{{"--rate_limit_size", "2.9"}, With([](Values& v) { v.size = 2; })},
        FormCase{{"--rate_limit_size=1e3"}, With([](Values& v) { v.size = 1000; })},
        FormCase{{"--rate_limit_size", "0.5"}, With([](Values& v) { v.size = 0; })},
        FormCase{{"--rate_limit_size", "-2.9"}, With([](Values& v) { v.size = -2; })},
        FormCase{{"--rate_limit_size", "+.5E1"}, With([](Values& v) { v.size = 5; })},
        FormCase{{"--rate_limit_size", "1e-400"}, With([](Values& v) { v.size = 0; })},
        FormCase{{"--rate_limit_size", "9.2e18"},
                 With([](Values& v) { v.size = 9200000000000000000; })},
        FormCase{{"--rate_limit_interval", "0"}, With([](Values& v) { v.interval = {}; })},
        FormCase{{"--rate_limit_interval", "-1s"},
                 With([](Values& v) { v.interval = seconds(-1); })},
        FormCase{{"--rate_limit_interval=1.5s"},
                 With([](Values& v) { v.interval = milliseconds(1500); })},
        FormCase{{"--insecure", "--"}, With([](Values& v) { v.insecure = true; })}));

struct ErrorCase {
  std::vector<std::string> args;
  std::string reason;
};

class Errors : public testing::TestWithParam<ErrorCase> {};

TEST_P(Errors, GiveTheReason) {
  Table t;
  Result<Action> action = t.parser.Parse(GetParam().args);
  ASSERT_FALSE(action.ok());
  EXPECT_EQ(action.error().message(), GetParam().reason);
}

// -hx fails on x, so an h in the group does not end the check of the rest. --no-config and
// --no-help are refused, as neither flag is a switch. A duration of 5 needs a unit, although 0
// passes among the forms above. 9.3e18 is past the signed 64-bit limit. Control characters are
// shown escaped, which keeps the message on one line, while a two-byte UTF-8 letter is reported
// whole.
INSTANTIATE_TEST_SUITE_P(
    Table, Errors,
    testing::Values(ErrorCase{{"--version"}, "unknown long flag '--version'"},
                    ErrorCase{{"--Config", "/a"}, "unknown long flag '--Config'"},
                    ErrorCase{{"--bogus=1"}, "unknown long flag '--bogus'"},
                    ErrorCase{{"---config"}, "unknown long flag '---config'"},
                    ErrorCase{{"--no-config"}, "unknown long flag '--no-config'"},
                    ErrorCase{{"--no-help"}, "unknown long flag '--no-help'"},
                    ErrorCase{{"-x"}, "unknown short flag '-x'"},
                    ErrorCase{{"-hx"}, "unknown short flag '-x'"},
                    ErrorCase{{"-\u00e9"}, "unknown short flag '-\u00e9'"},
                    ErrorCase{{"--config"}, "expected argument for flag '--config'"},
                    ErrorCase{{"--insecure", "-c"}, "expected argument for flag '-c'"},
                    ErrorCase{{"serve"}, "unexpected argument 'serve'"},
                    ErrorCase{{"-"}, "unexpected argument '-'"},
                    ErrorCase{{"a\nb\x01"}, "unexpected argument 'a\\nb\\x01'"},
                    ErrorCase{{"--x\ty"}, "unknown long flag '--x\\ty'"},
                    ErrorCase{{""}, "unexpected argument ''"},
                    ErrorCase{{"--", "--insecure"}, "unexpected argument '--insecure'"},
                    ErrorCase{{"--help=1"}, "flag '--help' takes no value"},
                    ErrorCase{{"--no-insecure=1"}, "flag '--no-insecure' takes no value"},
                    ErrorCase{{"--insecure=maybe"},
                              "invalid value 'maybe' for switch '--insecure'"},
                    ErrorCase{{"--rate_limit_interval", "5"}, R"(missing unit in duration "5")"},
                    ErrorCase{{"--rate_limit_interval=abc"}, R"(invalid duration "abc")"},
                    ErrorCase{{"--rate_limit_size", "abc"}, R"(invalid number "abc")"},
                    ErrorCase{{"--rate_limit_size", ""}, R"(invalid number "")"},
                    ErrorCase{{"--rate_limit_size", "0x10"}, R"(invalid number "0x10")"},
                    ErrorCase{{"--rate_limit_size", "inf"}, R"(invalid number "inf")"},
                    ErrorCase{{"--rate_limit_size", "1e"}, R"(invalid number "1e")"},
                    ErrorCase{{"--rate_limit_size", "1e30"}, R"(number "1e30" out of range)"},
                    ErrorCase{{"--rate_limit_size", "9.3e18"}, R"(number "9.3e18" out of range)"},
                    ErrorCase{{"--rate_limit_size", "1e400"}, R"(number "1e400" out of range)"},
                    // The first problem ends the parse, before any help is given.
                    ErrorCase{{"--bogus", "--help"}, "unknown long flag '--bogus'"}));

struct ActionCase {
  std::vector<std::string> args;
  Action want;
};

class Actions : public testing::TestWithParam<ActionCase> {};

TEST_P(Actions, AreReported) {
  Table t;
  Result<Action> action = t.parser.Parse(GetParam().args);
  ASSERT_TRUE(action.ok()) << action.error().message();
  EXPECT_EQ(action.value(), GetParam().want);
}

// In -hc/a the group goes on after h: c takes the rest, /a, as its value, and help is still the
// outcome.
INSTANTIATE_TEST_SUITE_P(
    Table, Actions,
    testing::Values(ActionCase{{"-h"}, Action::kHelp}, ActionCase{{"--help"}, Action::kHelp},
                    ActionCase{{"--insecure", "-hc/a"}, Action::kHelp},
                    ActionCase{{"--help-long"}, Action::kHelpLong},
                    ActionCase{{"--help-man"}, Action::kHelpMan},
                    ActionCase{{"--completion-script-bash"}, Action::kCompletionBash},
                    ActionCase{{"--completion-script-zsh"}, Action::kCompletionZsh}));

TEST(Parser, ACommandRunsWithEveryFlagSetAndGivesWayToHelp) {
  Table t;
  std::string seen;
  // Parse only reports kCommand; the callback runs in RunCommand. That is why it sees /given
  // although -c comes after --check on the line.
  t.parser.Command("check", "Check and exit", [&] {
    seen = t.v.config;
    return 3;
  });
  Result<Action> action = t.parser.Parse(std::vector<std::string>{"--check", "-c", "/given"});
  ASSERT_TRUE(action.ok()) << action.error().message();
  ASSERT_EQ(action.value(), Action::kCommand);
  EXPECT_EQ(t.parser.RunCommand(), 3);
  EXPECT_EQ(seen, "/given");
  struct {
    std::vector<std::string> args;
    Action want;
  } cases[] = {{{"--check", "-h"}, Action::kHelp}, {{"-c", "/a"}, Action::kRun}};
  // The same parser is used again: --check was chosen before, yet -c /a alone must give kRun, so
  // the choice does not carry over.
  for (const auto& c : cases) {
    Result<Action> again = t.parser.Parse(c.args);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value(), c.want) << c.args.front();
  }
  // A command flag takes no value and has no negated form, unlike a switch.
  for (const char* wrong : {"--check=yes", "--no-check"}) {
    Result<Action> refused = t.parser.Parse(std::vector<std::string>{wrong});
    ASSERT_FALSE(refused.ok()) << wrong;
  }
  EXPECT_THAT(t.parser.Usage("prog"), HasSubstr("      --check  "));
}

TEST(Parser, EachParseStartsFromTheDefaults) {
  Table t;
  // Names a switch, a string and a number and asks for help, so the empty parse that follows must
  // give three defaults and kRun whatever this one left behind.
  std::vector<std::string> first{"--insecure", "-c", "/a", "--rate_limit_size", "3", "-h"};
  ASSERT_TRUE(t.parser.Parse(first).ok());
  Result<Action> again = t.parser.Parse({});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), Action::kRun);
  EXPECT_FALSE(t.v.insecure);
  EXPECT_EQ(t.v.config, "/etc/x.yaml");
  EXPECT_EQ(t.v.size, 100);
}

TEST(Parser, BadDefaultIsReported) {
  Parser parser;
  nanoseconds d;
  parser.Duration("wait", "", d).Default("5");
  // The bad default is reported when Parse runs, even with no arguments, and not at the
  // declaration above.
  Result<Action> action = parser.Parse({});
  ASSERT_FALSE(action.ok());
  EXPECT_EQ(action.error().message(),
            R"(invalid default for flag '--wait': missing unit in duration "5")");
}

TEST(Usage, ListsTheVisibleFlagsInOrder) {
  Table t;
  t.parser.SetDescription("Does things.");
  std::string usage = t.parser.Usage("prog");
  // Help text starts after 30 characters. The --config entry takes 28 and leaves room for two
  // blanks; --scrape_uri=SCRAPE_URI takes 29, so its help moves to the next line. A flag without a
  // default shows its name in capitals, a string default is quoted, and --help leads although
  // Table sets it up third.
  EXPECT_EQ(usage,
            "usage: prog [<flags>]\n"
            "\n"
            "Does things.\n"
            "\n"
            "Flags:\n"
            "  -h, --help                  Show context-sensitive help (also try --help-long and "
            "--help-man).\n"
            "  -s, --scrape_uri=SCRAPE_URI\n"
            "                              Scrape URI\n"
            "      --[no-]insecure         Ignore server certificate if using https, Default: "
            "false.\n"
            "  -c, --config=\"/etc/x.yaml\"  Configuration file\n"
            "      --rate_limit_interval=1s\n"
            "                              rate limit interval\n"
            "      --rate_limit_size=100   rate limit size\n"
            "      --[no-]use_ratelimit    use rate limit\n"
            "\n");
}

TEST(Usage, LongListingAddsTheHiddenFlagsAtTheEnd) {
  Table t;
  std::string usage = t.parser.UsageLong("prog");
  // The blank after --help keeps this entry from matching --help-long.
  std::vector<std::string> order{"--help ",
                                 "--scrape_uri",
                                 "--[no-]insecure",
                                 "--config",
                                 "--rate_limit_interval",
                                 "--rate_limit_size",
                                 "--[no-]use_ratelimit",
                                 "--help-long",
                                 "--help-man",
                                 "--completion-script-bash",
                                 "--completion-script-zsh"};
  std::size_t at = 0;
  for (const std::string& flag : order) {
    // Searching on from the last match checks the order, and it also passes over the --help-long
    // and --help-man that the help text of --help mentions near the top.
    std::size_t found = usage.find(flag, at);
    ASSERT_NE(found, std::string::npos) << flag << " missing or out of order in\n" << usage;
    at = found;
  }
  EXPECT_THAT(t.parser.Usage("prog"), Not(HasSubstr("Generate long help.")));
  EXPECT_THAT(t.parser.Usage("prog"), Not(HasSubstr("completion-script")));
}

TEST(ManPage, EscapesRoffAndDocumentsEveryFlag) {
  Parser parser;
  std::string path;
  // Holds two kinds of trouble for roff: the backslash must come out as \e, and the leading dot
  // needs \& in front when it starts a line of text.
  parser.SetDescription(".starts with a dot and has a \\ backslash");
  parser.String("path", "'quoted at the start", path).Short('p');
  std::string man = parser.ManPage("prog");
  EXPECT_THAT(man, testing::StartsWith(".TH \"PROG\" 1 "));
  EXPECT_THAT(man, HasSubstr(".SH NAME\nprog \\- \\&.starts with a dot and has a \\e backslash\n"));
  // A text line that began with a dot or quote would be read as a request.
  EXPECT_THAT(man, HasSubstr("\n.SH DESCRIPTION\n\\&.starts with a dot"));
  EXPECT_THAT(man, HasSubstr("\\fB\\-p\\fR, \\fB\\-\\-path\\fR=\\fIPATH\\fR\n\\&'quoted"));
  // None of these was declared on this parser, so they are built in, including those that Usage
  // hides. The line break right after \fR shows that they take no value.
  for (std::string flag : {"help", "help\\-long", "help\\-man", "completion\\-script\\-bash",
                           "completion\\-script\\-zsh"}) {
    EXPECT_THAT(man, HasSubstr("\\fB\\-\\-" + flag + "\\fR\n")) << flag;
  }
}

TEST(ManPage, SectionsFollowTheOptionsInTheirOrder) {
  Parser parser;
  // An entry with a term becomes a tagged paragraph (.TP) with the term in bold; an empty term
  // gives a plain one (.PP). The text is escaped in both, a leading dash included.
  parser.AddManSection({"FILES", {{"/etc/prog.yaml", "-its configuration"}, {"", ".a paragraph"}}});
  parser.AddManSection({"SEE ALSO", {{"", "postfix(1)"}}});
  std::string man = parser.ManPage("prog");
  std::size_t options = man.find(".SH OPTIONS\n"), files = man.find(".SH FILES\n"),
              see_also = man.find(".SH SEE ALSO\n");
  ASSERT_NE(files, std::string::npos);
  EXPECT_LT(options, files);
  EXPECT_LT(files, see_also);
  EXPECT_THAT(man, HasSubstr(".SH FILES\n.TP\n\\fB/etc/prog.yaml\\fR\n\\-its configuration\n"
                             ".PP\n\\&.a paragraph\n"));
}

TEST(Completion, ScriptsOfferTheVisibleFlags) {
  Table t;
  std::string bash = t.parser.BashCompletion("my-prog");
  // A switch is offered in both its forms, the other visible flags once.
  EXPECT_THAT(bash, HasSubstr("compgen -W '--help --scrape_uri --insecure --no-insecure --config "
                              "--rate_limit_interval --rate_limit_size --use_ratelimit "
                              "--no-use_ratelimit'"));
  EXPECT_THAT(bash, HasSubstr("-c|--config)\n      compopt -o filenames"));
  EXPECT_THAT(bash, HasSubstr("-s|--scrape_uri|--rate_limit_interval|--rate_limit_size)"));
  // The dash in my-prog becomes an underscore in the function name but stays in the command name.
  EXPECT_THAT(bash, HasSubstr("complete -F _my_prog_complete 'my-prog'\n"));
  EXPECT_THAT(bash, Not(HasSubstr("help-long")));

  std::string zsh = t.parser.ZshCompletion("my-prog");
  EXPECT_THAT(zsh, testing::StartsWith("#compdef my-prog\n"));
  // The list in parentheses names the spellings that zsh stops offering once this flag is on the
  // line, so -c and --config exclude each other.
  EXPECT_THAT(
      zsh,
      HasSubstr("'(-c --config)'{-c+,--config=}'[Configuration file]:\"/etc/x.yaml\":_files'"));
  // The colon in the help text is escaped, since a bare colon divides the parts of a zsh spec.
  EXPECT_THAT(zsh, HasSubstr("'(--insecure --no-insecure)--insecure[Ignore server certificate if "
                             "using https, Default\\: false.]'"));
  EXPECT_THAT(zsh, HasSubstr("'--rate_limit_size=[rate limit size]:100: '"));
  EXPECT_THAT(zsh, Not(HasSubstr("--help-long[")));
}

TEST(ParseOrExit, ErrorIsOneLineAndStatusOne) {
  Table t;
  std::vector<std::string> args{"--bogus"};
  // ParseOrExit ends the process here, so it has to run in the child that EXPECT_EXIT starts,
  // whose standard error is matched against the pattern.
  EXPECT_EXIT(ParseOrExit(t.parser, "prog", args), testing::ExitedWithCode(1),
              "^prog: error: unknown long flag '--bogus', try --help\n$");
}

TEST(ParseOrExit, HelpGoesToStandardErrorWithStatusZero) {
  Table t;
  std::vector<std::string> args{"-h"};
  EXPECT_EXIT(ParseOrExit(t.parser, "prog", args), testing::ExitedWithCode(0),
              "^usage: prog \\[<flags>\\]\n");
}

TEST(ParseOrExit, ReturnsWhenTheProgramShouldRun) {
  Table t;
  std::vector<std::string> args{"--insecure"};
  ParseOrExit(t.parser, "prog", args);
  EXPECT_TRUE(t.v.insecure);
}

TEST(ProcessArguments, AreRecordedAfterTheProgramPath) {
  const char* argv[] = {"/usr/local/bin/mailgauge", "-c", "/a", nullptr};
  // The program path is not among the arguments; its last component, mailgauge, becomes the
  // invocation name.
  SetProcessArguments(3, argv);
  EXPECT_EQ(InvocationName("fallback"), "mailgauge");
  EXPECT_THAT(std::vector<std::string>(ProcessArguments().begin(), ProcessArguments().end()),
              testing::ElementsAre("-c", "/a"));
  // With a count of 0 there is no program path either, so the name falls back and the arguments
  // recorded before are dropped.
  SetProcessArguments(0, argv);
  EXPECT_EQ(InvocationName("fallback"), "fallback");
  EXPECT_TRUE(ProcessArguments().empty());
}

}  // namespace
}  // namespace platform::flags
