/*
 * Checks which journal entries count as Postfix's own by their _UID text, and how the mail owner's
 * uid is found through main.cf. The first test hands fixed uid strings to WrittenByPostfix, the
 * second gives ParseMailOwner configuration text without a file, and the third takes
 * ReadMailOwnerUid through real files, a FIFO and a device. Fallbacks are compared with
 * ReadMailOwnerUid("") instead of a number, since the uid of the default owner depends on the
 * host.
 */
#include "maillog/source_trust.h"

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/temp_dir.h"
#include "platform/log/line_logger.h"

namespace mailgauge::maillog {
namespace {

constexpr uid_t kPostfix = 103;

// Journal entries as journald records them on Debian 12 with Postfix 3.7:
// only the uid decides, whatever the program and unit say.
TEST(SourceTrustTest, RootAndMailOwnerWriteTheEntriesThatCount) {
  // `what` only labels a failure; WrittenByPostfix gets the uid text alone, so rows with the same
  // uid must agree.
  struct {
    const char* what;
    // Text, because its parsing is tested too: 4294967296 is 2^32, which cut to 32 bits would be
    // 0, root.
    std::string uid;  // _UID
    bool ours;
  } cases[] = {
      {"smtpd, qmgr, smtp: _EXE in daemon_directory", "103", true},
      {"local, virtual, pipe, master: root", "0", true},
      {"postsuper by root, gone before journald read its _EXE", "0", true},
      {"postfix status by root: postfix-script through postlog", "0", true},
      {"logger by uid 1000 in postfix@-.service (a .forward pipe)", "1000", false},
      {"a copied smtpd in a user namespace: _EXE names Postfix's", "1000", false},
      {"Postfix's smtpd run by nobody with its own MAIL_CONFIG", "65534", false},
      {"sendmail run by a user: that user's text", "1000", false},
      {"no _UID (a forwarded journal without it)", "", false},
      {"not a number", "root", false},
      {"trailing text", "0 ", false},
      {"negative", "-1", false},
      {"past uid_t", "4294967296", false},
  };
  for (const auto& c : cases) EXPECT_EQ(WrittenByPostfix(c.uid, kPostfix), c.ours) << c.what;
  // No mail_owner user on this host: root's entries only.
  EXPECT_TRUE(WrittenByPostfix("0", std::nullopt));
  EXPECT_FALSE(WrittenByPostfix("103", std::nullopt));
}

// A missing setting, a $ reference and a value of two words all give "postfix"; of two settings
// the last wins.
TEST(SourceTrustTest, ReadsMailOwnerFromMainCf) {
  struct {
    std::string text, owner;
  } cases[] = {
      {"", "postfix"},
      {"# mail_owner = x\nmyhostname = mx\nmail_owner = pfx\n", "pfx"},
      {"mail_owner =\n  pfx\n", "pfx"},  // continued on the next line
      {"mail_owner = $owner\n", "postfix"},
      {"mail_owner = a b\n", "postfix"},
      {"mail_owner = a\nmail_owner = b\n", "b"},
      {"mail_owner_x = a\n", "postfix"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseMailOwner(c.text), c.owner) << c.text;
}

TEST(SourceTrustTest, MainCfIsReadBoundedAndNeverWaitedOn) {
  testsupport::TempDir dir;
  std::string main_cf = (dir.path() / "main.cf").string();
  std::ofstream(main_cf) << "mail_owner = root\n";
  EXPECT_EQ(ReadMailOwnerUid(main_cf), 0u);
  EXPECT_EQ(ReadMailOwnerUid((dir.path() / "missing.cf").string()), ReadMailOwnerUid(""));
  std::ofstream(main_cf) << "mail_owner = no-such-user-here\n";
  // A name that is set but unknown gives no uid, not the default owner's.
  EXPECT_EQ(ReadMailOwnerUid(main_cf), std::nullopt);
  // A FIFO nobody writes to, and an endless device: the default owner at
  // once, and a line that says why.
  std::string fifo = (dir.path() / "fifo.cf").string();
  // A plain open of a FIFO for reading blocks until a writer comes.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Started after the earlier calls, so the exact list below holds only what the FIFO and the
  // device cause.
  platform::log::LineCapture capture;
  EXPECT_EQ(ReadMailOwnerUid(fifo), ReadMailOwnerUid(""));
  EXPECT_EQ(ReadMailOwnerUid("/dev/zero"), ReadMailOwnerUid(""));
  EXPECT_EQ(capture.Take(),
            (std::vector<std::string>{
                "maillog: open " + fifo +
                    ": not a regular file; journal entries count as Postfix's from root and "
                    "postfix",
                "maillog: read /dev/zero: file larger than 1048576 bytes; journal entries count "
                "as Postfix's from root and postfix"}));
}

}  // namespace
}  // namespace mailgauge::maillog
