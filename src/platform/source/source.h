// What every log source shares, whatever it reads: the sink it tells its
// state, that state said once per change with back-off between failed tries,
// and the loop that waits on the source's descriptor and on stop at once and
// outlives an exception thrown while reading.
//
//   class Tail : public platform::source::Turns { ... };      // the mechanics
//   platform::source::Health health(sink, options.backoff);
//   platform::source::Run(tail, health, "/var/log/mail.log", stop);
//
// Not thread-safe: everything runs on the source's own thread, and the sink is
// called on that thread only.
#pragma once

#include <poll.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace platform::source {

class Sink {
 public:
  virtual ~Sink() = default;
  // The source became readable (`up`, `why` empty) or not (`why` says why in
  // a line of its own). Called once per change, not at every retry.
  virtual void State(bool up, std::string_view why) = 0;
  // An open or a read that failed; called at every attempt.
  virtual void ReadError() = 0;
};

struct Backoff {
  // The first and the longest wait before trying a failed source again.
  std::chrono::milliseconds first{500};
  std::chrono::milliseconds max{30000};
};

// Up or down, told to the sink once per change, and the back-off of failures.
class Health {
 public:
  Health(Sink& sink, Backoff backoff) : sink_(sink), backoff_(backoff), retry_(backoff.first) {}

  // Read fine: says so unless already up, and the next failure waits the
  // first back-off again.
  void Up();
  // Down without a failed read (a file gone, nothing to read yet); said
  // unless down already for the same reason.
  void Down(std::string why);
  // A failed try: counted, said as Down says it, and how long to wait before
  // the next try (doubling up to the longest).
  std::chrono::milliseconds Fail(std::string why);

 private:
  Sink& sink_;
  Backoff backoff_;
  std::chrono::milliseconds retry_;
  std::optional<bool> up_;
  std::string why_;
};

// One source's own mechanics, which Run drives.
class Turns {
 public:
  virtual ~Turns() = default;
  // Reads what there is and says how long to wait before the next turn
  // (none: until the watched descriptor or stop wakes the loop).
  virtual std::optional<std::chrono::milliseconds> Turn() = 0;
  // The descriptor to wait on besides stop (fd -1: none); may shorten `wait`.
  virtual pollfd Watch(std::optional<std::chrono::milliseconds>& wait) = 0;
  // The watched descriptor woke the loop.
  virtual void Woken(short revents) = 0;
  // After an exception: brings what is open back to a state the next turn
  // can go on from.
  virtual void Reset() noexcept = 0;
};

// Runs turns until stop is requested. An exception from the source is a
// fault like a failed read: said once ("<name>: <what>"), the source is down,
// reset, and turned again after back-off. Returns only on stop, or when the
// wait itself cannot be set up (said as a fault).
void Run(Turns& turns, Health& health, std::string_view name, std::stop_token stop);

}  // namespace platform::source
