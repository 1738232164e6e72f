// The process entry.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "run.h"

namespace {
constexpr const char* kProgramName = "mailgauge";
constexpr const char* kVersion = MAILGAUGE_VERSION;
}  // namespace

int main(int argc, char** argv) {
  // A reader of standard error or output that went away must cost a line, not
  // the process: without this the next log report would end it with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  mailgauge::Initialize(argc, argv);
  platform::Error err = mailgauge::Run(kProgramName, kVersion);
  if (err) std::fprintf(stderr, "%s\n", err.message().c_str());
  std::fflush(nullptr);
  // Requests that outlived the stop deadline are cut off here: no destructor
  // may pull state from under them.
  std::_Exit(err ? 1 : 0);
}
