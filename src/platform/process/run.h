// Runs a program without a shell and takes its standard output, within a
// bound on the bytes read and on the time waited.
//
//   platform::Result<std::string> out = platform::process::RunProgram(
//       {"/usr/sbin/postconf", "-h", "mail_version"}, {.max_output = 256, .timeout = 3s});
//
// Thread-safe: each call owns its child and its pipe.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/error/error.h"

namespace platform::process {

struct Limits {
  // More output than this ends the child and fails the run.
  std::size_t max_output = 4096;
  // A child still running after this is killed and the run fails.
  std::chrono::milliseconds timeout{3000};
};

// Runs argv[0] (a path, not looked up) with `argv`, standard input and error
// on /dev/null, the caller's environment, and default signal handling. Its
// standard output when it exits with status 0 within the limits; otherwise
// an error saying which limit or status. The child is always reaped.
Result<std::string> RunProgram(const std::vector<std::string>& argv, Limits limits = {});

}  // namespace platform::process
