#include "maillog/source_trust.h"

#include <string>

#include <gtest/gtest.h>

namespace mailgauge::maillog {
namespace {

struct WriterCase {
  std::string exe;
  std::string unit;
  bool ours;
};

TEST(SourceTrustTest, OnlyPostfixsProgramsAndUnitsWriteEntriesThatCount) {
  PostfixPrograms debian;
  for (const WriterCase& c : {
           WriterCase{"/usr/lib/postfix/sbin/smtp", "", true},
           WriterCase{"/usr/lib/postfix/sbin/qmgr", "system.slice", true},
           WriterCase{"/usr/sbin/sendmail", "session-3.scope", true},
           WriterCase{"/usr/sbin/postqueue", "", true},
           WriterCase{"/usr/bin/logger", "postfix@-.service", true},  // in the unit
           WriterCase{"/usr/bin/logger", "postfix.service", true},
           WriterCase{"/usr/bin/logger", "session-3.scope", false},
           WriterCase{"/usr/sbin/postlog", "", false},  // logs any text under any name
           WriterCase{"/usr/lib/postfix/sbin/sub/smtp", "", false},
           WriterCase{"/usr/lib/postfix/sbin/", "", false},
           WriterCase{"/usr/lib/postfix/sbinx/smtp", "", false},
           WriterCase{"/usr/sbin/postfixx", "", false},
           WriterCase{"", "", false},
           WriterCase{"smtp", "postfix@.service", false},
           WriterCase{"", "postfix-evil.service", false},
           WriterCase{"", "user@1000.service", false},
       }) {
    EXPECT_EQ(WrittenByPostfix(c.exe, c.unit, debian), c.ours) << c.exe << " " << c.unit;
  }
}

TEST(SourceTrustTest, ReadsTheDirectoriesFromMainCf) {
  struct Case {
    std::string text;
    std::string daemons, commands;
  };
  for (const Case& c : {
           Case{"", "/usr/lib/postfix/sbin", "/usr/sbin"},
           Case{
               "# daemon_directory = /x\nmyhostname = mx\ndaemon_directory = /usr/libexec/postfix\n"
               "command_directory=/opt/pf/sbin/\n",
               "/usr/libexec/postfix", "/opt/pf/sbin"},
           Case{"daemon_directory =\n  /usr/libexec/postfix\n", "/usr/libexec/postfix",
                "/usr/sbin"},  // continued on the next line
           Case{"daemon_directory = $prefix/libexec\ncommand_directory = relative\n",
                "/usr/lib/postfix/sbin", "/usr/sbin"},
           Case{"daemon_directory = /a\ndaemon_directory = /b\n", "/b", "/usr/sbin"},
       }) {
    PostfixPrograms p = ParseMainCf(c.text);
    EXPECT_EQ(p.daemon_directory, c.daemons) << c.text;
    EXPECT_EQ(p.command_directory, c.commands) << c.text;
  }
  PostfixPrograms elsewhere = ParseMainCf("daemon_directory = /usr/libexec/postfix\n");
  EXPECT_TRUE(WrittenByPostfix("/usr/libexec/postfix/smtpd", "", elsewhere));
  EXPECT_FALSE(WrittenByPostfix("/usr/lib/postfix/sbin/smtpd", "", elsewhere));
}

}  // namespace
}  // namespace mailgauge::maillog
