/*
 * Checks how main.cf text is read, first for one name and then for the whole list of parameters.
 * Both tests rely on the same rules: an indented line continues the one before, and the last
 * setting of a name wins.
 */
#include "utils/main_cf.h"

#include <gtest/gtest.h>

namespace mailgauge::utils {
namespace {

TEST(MainCfTest, TakesTheLastLogicalLineThatSetsTheName) {
  struct {
    std::string text;
    // No value means the name is never set; an empty string means it is set to nothing, as when a
    // later bare "command_directory =" overrides "/a".
    std::optional<std::string> value;
  } cases[] = {
      {"", std::nullopt},
      {"command_directory = /opt/pf/sbin\n", "/opt/pf/sbin"},
      {"command_directory=/a", "/a"},  // no blanks, no final newline
      {"# command_directory = /x\nmyhostname = mx\n", std::nullopt},
      {"  # command_directory = /x\n", std::nullopt},
      {"command_directory =\n  /opt/pf\n\tsbin\n", "/opt/pf sbin"},  // continued lines
      {"command_directory = /a\ncommand_directory = /b\n", "/b"},
      {"command_directory = /a\n\ncommand_directory =\n", ""},
      {"command_directory_x = /a\nx_command_directory = /b\n", std::nullopt},
      {"  command_directory = /a\n", std::nullopt},  // continues nothing
      {"command_directory = $prefix/sbin\n", "$prefix/sbin"},
      {"command_directory = /a = b\n", "/a = b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MainCfValue(c.text, "command_directory"), c.value) << c.text;
}

TEST(MainCfTest, ParametersInTheOrderTheyFirstAppearWithTheirLastValues) {
  using Params = std::vector<std::pair<std::string, std::string>>;
  // "b" keeps its first place but takes its later value 2, and the line without an equals sign
  // yields no entry.
  EXPECT_EQ(MainCfParameters("b = 1\n"
                             "# a = commented\n"
                             "a =\n"
                             "    x,\n"
                             "\ty\n"
                             "not a parameter\n"
                             "b = 2\n"),
            (Params{{"b", "2"}, {"a", "x, y"}}));
  EXPECT_EQ(MainCfParameters(""), Params{});
}

}  // namespace
}  // namespace mailgauge::utils
