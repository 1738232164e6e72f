/*
 * Checks that a failed Result stays a failure even without a message, and that a system error
 * pairs its text with a number callers can compare.
 */
#include "platform/error/error.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "platform/error/sys_error.h"

namespace platform {
namespace {

// A failure whose cause got lost on the way must still read as a failure.
TEST(Result, EmptyErrorIsStillAFailure) {
  // An Error without text tests false on its own, so Result has to put kEmptyErrorText in its
  // place for error() to test true.
  Result<int> lost = Error();
  EXPECT_FALSE(lost.ok());
  EXPECT_TRUE(lost.error());
  EXPECT_EQ(lost.error().message(), Result<int>::kEmptyErrorText);

  Result<std::string> failed = Error("disk on fire");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "disk on fire");

  Result<std::string> value = std::string("fine");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value.value(), "fine");
  EXPECT_FALSE(value.error());
}

TEST(SysError, NamesTheCallThePathAndTheReason) {
  Error err = SysError("open", "/var/log/exporter.log", ENOENT);
  EXPECT_EQ(err.message(), "open /var/log/exporter.log: no such file or directory");
  EXPECT_TRUE(err.Is(std::error_code(ENOENT, std::generic_category())));
}

}  // namespace
}  // namespace platform
