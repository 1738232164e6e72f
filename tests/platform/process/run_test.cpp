/*
 * Runs real programs through RunProgram, one table row per test, and compares the output or looks
 * for a part of the error text. After each run it also checks that the test process has no child
 * left, whether the program ended by itself or had to be stopped.
 */
#include "platform/process/run.h"

#include <sys/wait.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace platform::process {
namespace {

using namespace std::chrono_literals;

struct RunCase {
  std::string name;
  std::vector<std::string> argv;
  // An empty pair of braces keeps the default limits.
  Limits limits;
  std::string want_out;    // when it succeeds
  std::string want_error;  // a part of the error; empty: success
};

class RunTest : public testing::TestWithParam<RunCase> {};

TEST_P(RunTest, GivesTheOutputOrSaysWhichLimitOrStatus) {
  Result<std::string> out = RunProgram(GetParam().argv, GetParam().limits);
  if (GetParam().want_error.empty()) {
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out.value(), GetParam().want_out);
  } else {
    ASSERT_FALSE(out.ok()) << out.value();
    EXPECT_NE(out.error().message().find(GetParam().want_error), std::string::npos)
        << out.error().message();
  }
  // Reaped whatever happened: no child is left behind.
  errno = 0;
  // With WNOHANG this returns 0 for a child still running and its process ID for one ended but not
  // reaped. Only with no child at all does it give -1 and ECHILD, so both kinds of leftover are
  // caught.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The bound includes the line break: "1234\n" is exactly 5 bytes and passes, "12345\n" is 6 and
// fails. A non-zero exit status is an error even when output was written. Closing standard output
// does not count as finishing, so the time limit also covers the wait for the program's end.
INSTANTIATE_TEST_SUITE_P(
    Table, RunTest,
    testing::Values(
        RunCase{"Output", {"/bin/echo", "3.7.11"}, {}, "3.7.11\n", ""},
        RunCase{"ArgumentsAsGivenNoShell", {"/bin/echo", "$HOME", ";", "*"}, {}, "$HOME ; *\n", ""},
        RunCase{"StandardInputIsEmpty", {"/bin/cat"}, {}, "", ""},
        RunCase{
            "StandardErrorDiscarded", {"/bin/sh", "-c", "echo err >&2; echo out"}, {}, "out\n", ""},
        RunCase{"OutputAtTheBound", {"/bin/echo", "1234"}, {.max_output = 5}, "1234\n", ""},
        RunCase{"OutputOverTheBound",
                {"/bin/echo", "12345"},
                {.max_output = 5},
                "",
                "wrote more than 5 bytes"},
        RunCase{"EndlessOutput", {"/usr/bin/yes"}, {.max_output = 10000}, "", "wrote more than"},
        RunCase{"ExitStatus", {"/bin/sh", "-c", "echo 3.7.11; exit 3"}, {}, "", "exit status 3"},
        RunCase{"Signal", {"/bin/sh", "-c", "kill -TERM $$"}, {}, "", "ended by signal 15"},
        RunCase{"Hangs", {"/bin/sleep", "600"}, {.timeout = 100ms}, "", "did not finish in time"},
        RunCase{"ClosesOutputThenHangs",
                {"/bin/sh", "-c", "exec >&-; sleep 600"},
                {.timeout = 100ms},
                "",
                "did not finish in time"},
        RunCase{"Missing", {"/nonexistent/postconf"}, {}, "", "no such file or directory"},
        RunCase{"NoProgram", {}, {}, "", "no program given"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace platform::process
