// The process entry.
#include <cstdio>
#include <cstdlib>

#include "run.h"

namespace {
constexpr const char* kProgramName = "mailgauge";
constexpr const char* kVersion = MAILGAUGE_VERSION;
}  // namespace

int main(int argc, char** argv) {
  mailgauge::Initialize(argc, argv);
  platform::Error err = mailgauge::Run(kProgramName, kVersion);
  if (err) std::fprintf(stderr, "%s\n", err.message().c_str());
  std::fflush(nullptr);
  // Requests that outlived the stop deadline are cut off here: no destructor
  // may pull state from under them.
  std::_Exit(err ? 1 : 0);
}
