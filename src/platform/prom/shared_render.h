// Renders of one exposition shared between the scrapes that ask for it at
// once: the gather, encoding and compression run once and every scrape that
// waited gets the same bytes.
//
//   SharedRenders renders(2);
//   std::shared_ptr<const Rendered> r = renders.Next(
//       "text/plain|gzip", due, [](Due round_due) { return RenderIt(round_due); });
//
// As with a shared scan, a caller always gets a render that began after its
// call: while one runs for its key, callers join the next one, which the
// first of them starts when the running one ends. So per key at most one
// render runs and one waits, and across keys at most `max_running` run at
// once; a key is forgotten once no render of it runs or waits, and a render
// is freed when the last reply that holds it is. The key must name
// everything the render depends on (registry, format, coding, and any
// per-scrape gather option), so that only scrapes that would make the same
// bytes share them.
//
// A render runs for the earliest due time of the callers that share it, so
// none of them is answered later than it asked for (a render that has to
// wait for a free slot may begin after it, though).
//
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/sync/mutex.h"

namespace platform::prom {

// When a caller wants its result by; none: whenever.
using Due = std::optional<std::chrono::steady_clock::time_point>;

// One render: the encoded (and compressed) body, or why there is none.
struct Rendered {
  platform::Error error;
  bool gather_failed = false;  // the error is the gather's, not the encoding's
  std::shared_ptr<const std::string> body;
  // What the gather logged, for the callers that shared it to log as well.
  std::vector<std::string> lines;
};

class SharedRenders {
 public:
  // Called with the earliest due time of the callers that share the render.
  using Render = std::function<Rendered(Due)>;

  explicit SharedRenders(std::size_t max_running);

  // The result of a render of `key` that begins after this call. An exception
  // thrown by the render is thrown to every caller that shared it.
  std::shared_ptr<const Rendered> Next(const std::string& key, Due due, const Render& render);

  // Callers waiting for a render to begin or end, runners excluded; for
  // observing a crowd in tests.
  int Waiting() const;

 private:
  // Rounds and slots are guarded by mu_ too, which the analysis cannot name
  // from inside them.
  struct Round {
    Due due;  // the earliest of its callers'
    bool done = false;
    std::shared_ptr<const Rendered> result;
    std::exception_ptr thrown;
    std::condition_variable ended;
  };
  struct Slot {
    std::shared_ptr<Round> running;  // the render in progress, if any
    std::shared_ptr<Round> next;     // the render arriving callers join
  };

  const std::size_t max_running_;
  mutable sync::Mutex mu_;
  std::condition_variable free_;  // a render ended: a slot or a key is free
  // Keys with a render running or waiting.
  std::map<std::string, Slot> slots_ GUARDED_BY(mu_);
  std::size_t running_ GUARDED_BY(mu_) = 0;
  int waiting_ GUARDED_BY(mu_) = 0;
};

}  // namespace platform::prom
