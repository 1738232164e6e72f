// Basic-auth checks against bcrypt hashes (libxcrypt's crypt_rn), built so a
// flood of wrong passwords can neither find user names by timing nor keep the
// right client out.
//
//   BcryptSlot slot;  // one per process
//   Authenticator auth({{"prom", "$2b$10$..."}}, slot);
//   if (auth.Check(r.header.Get("Authorization")) != Verdict::kAllowed) ...
//
// An unknown user costs a bcrypt of the same cost as a known one. A success
// is remembered (an HMAC of the user and password under a key of this
// process, never the password) so a scrape every second does not pay bcrypt
// each time, and a remembered client never waits for the bcrypt slot.
//
// Thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sync/mutex.h"

namespace platform::webconfig {

// bcrypt runs at once at most: one, so a flood costs at most one core.
inline constexpr std::size_t kMaxBcryptWaiters = 16;
// How long a check waits for the slot before the reply is "busy": below the
// 2 s within which a client with the right password must be answered.
inline constexpr auto kBcryptWait = std::chrono::milliseconds(1500);
// Successful verifications remembered: a handful of scrapers, each with a
// password or two.
inline constexpr std::size_t kCachedCredentials = 64;
// An Authorization header longer than this is refused unread: bcrypt reads
// 72 bytes of password.
inline constexpr std::size_t kMaxAuthorizationBytes = 1024;

// Serves bcrypt verifications one at a time, first come first served; at
// most kMaxBcryptWaiters wait, each for at most kBcryptWait.
class BcryptSlot {
 public:
  // False when the slot could not be had in time.
  bool Acquire();
  void Release();

 private:
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
  };
  sync::Mutex mu_;
  bool busy_ GUARDED_BY(mu_) = false;
  std::deque<Waiter*> queue_ GUARDED_BY(mu_);
};

enum class Verdict {
  kAllowed,
  kDenied,  // no, wrong or malformed credentials
  kBusy,    // the bcrypt slot was not to be had in time
};

class Authenticator {
 public:
  // `users` holds names and bcrypt hashes; none means every request passes.
  Authenticator(std::vector<std::pair<std::string, std::string>> users, BcryptSlot& slot);

  // `authorization` is the request's Authorization header.
  Verdict Check(std::string_view authorization);
  bool Enabled() const { return !users_.empty(); }
  // bcrypt verifications run so far; for tests.
  int Bcrypts() const { return bcrypts_.load(); }

 private:
  using Digest = std::array<unsigned char, 32>;
  Digest Key(std::string_view user, std::string_view password) const;
  bool Remembered(const Digest& d);
  void Remember(const Digest& d);
  // bcrypt of `password` against `hash`, through the slot. With `remember`
  // (a known user's), a success is remembered before the slot is given up,
  // and a check that waited for the slot takes what was remembered meanwhile.
  Verdict Verify(std::string_view password, const std::string& hash, const Digest* remember);

  const std::vector<std::pair<std::string, std::string>> users_;
  // A bcrypt setting of the highest cost among the users, for unknown names.
  std::string dummy_;
  std::array<unsigned char, 32> hmac_key_{};
  bool keyed_ = false;  // without a random key nothing is remembered
  BcryptSlot& slot_;
  sync::Mutex mu_;
  std::vector<Digest> cache_ GUARDED_BY(mu_);
  std::size_t next_ GUARDED_BY(mu_) = 0;  // the entry replaced next once full
  std::atomic<int> bcrypts_{0};
};

}  // namespace platform::webconfig
