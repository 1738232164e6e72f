/*
 * Checks Basic credentials against bcrypt hashes, one bcrypt at a time. Check() decodes the
 * header, turns user and password into an HMAC digest and answers from the cache of digests when
 * it can; otherwise Verify() takes the slot, looks in the cache again, runs crypt_rn and stores
 * the digest of a known user's success. BcryptSlot hands the slot from one caller to the next in
 * order of arrival. Each Acquire() that returned true needs one Release().
 */
#include "platform/webconfig/auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

namespace platform::webconfig {
namespace {

// The cost of a "$2b$NN$..." hash.
unsigned long CostOf(std::string_view hash) {
  // The two digits sit at 4 and 5: "$2b$10$" gives 1 * 10 + 0 = 10. The hash must have at least
  // six characters.
  return static_cast<unsigned long>((hash[4] - '0') * 10 + (hash[5] - '0'));
}

// The user and password of a "Basic" Authorization value, or false.
bool DecodeBasic(std::string_view header, std::string& user, std::string& password) {
  constexpr std::string_view kScheme = "Basic ";
  if (header.size() > kMaxAuthorizationBytes || header.size() <= kScheme.size()) return false;
  if (!std::equal(kScheme.begin(), kScheme.end(), header.begin(),
                  [](char a, char b) { return (a | 0x20) == (b | 0x20); })) {
    return false;
  }
  std::string_view b64 = header.substr(kScheme.size());
  while (!b64.empty() && b64.front() == ' ') b64.remove_prefix(1);
  if (b64.empty() || b64.size() % 4 != 0) return false;
  std::string out(b64.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t len = static_cast<std::size_t>(n);
  // Takes one byte off for each "=": "YTo=" decodes to 3 bytes, of which the 2 of "a:" are kept.
  for (std::size_t i = b64.size(); i > 0 && b64[i - 1] == '=' && len > 0; --i) --len;
  out.resize(len);
  // Split at the first colon: "a:b:c" is user "a" with password "b:c".
  const std::size_t colon = out.find(':');
  if (colon == std::string::npos) return false;
  user = out.substr(0, colon);
  password = out.substr(colon + 1);
  return true;
}

}  // namespace

bool BcryptSlot::Acquire() {
  sync::MutexLock lk(mu_);
  if (!busy_ && queue_.empty()) {
    busy_ = true;
    return true;
  }
  if (queue_.size() >= kMaxBcryptWaiters) return false;
  Waiter me;
  queue_.push_back(&me);
  const auto deadline = std::chrono::steady_clock::now() + kBcryptWait;
  while (!me.granted && lk.WaitUntil(me.cv, deadline)) {
  }
  // A grant that came together with the deadline still counts; refusing it would leave the slot
  // taken with nobody to release it.
  if (me.granted) return true;
  // The queue points into this stack frame, so the entry must go before the return.
  queue_.erase(std::find(queue_.begin(), queue_.end(), &me));
  return false;
}

void BcryptSlot::Release() {
  sync::MutexLock lk(mu_);
  if (queue_.empty()) {
    busy_ = false;
    return;
  }
  // Handed straight to the next in line, so no newcomer jumps the queue.
  Waiter* next = queue_.front();
  queue_.pop_front();
  next->granted = true;
  // Under the lock, because the condition variable lives on the waiter's stack and is gone once
  // the waiter wakes and returns. busy_ stays true through the handover.
  next->cv.notify_one();
}

Authenticator::Authenticator(std::vector<std::pair<std::string, std::string>> users,
                             BcryptSlot& slot)
    : users_(std::move(users)), slot_(slot) {
  keyed_ = RAND_bytes(hmac_key_.data(), static_cast<int>(hmac_key_.size())) == 1;
  unsigned long cost = 4;
  for (const auto& [user, hash] : users_) cost = std::max(cost, CostOf(hash));
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!users_.empty() &&
      crypt_gensalt_rn("$2b$", cost, nullptr, 0, setting, sizeof setting) != nullptr) {
    // A setting holds a salt but no hash, so what crypt_rn makes from it is longer and fails the
    // size comparison in Verify().
    dummy_ = setting;
  }
}

Authenticator::Digest Authenticator::Key(std::string_view user, std::string_view password) const {
  Digest d{};
  std::string message(user);
  // Keeps "ab" with "c" apart from "a" with "bc". Check() has refused passwords holding a NUL, so
  // the last NUL marks the split.
  message.push_back('\0');
  message.append(password);
  unsigned int len = 0;
  HMAC(EVP_sha256(), hmac_key_.data(), static_cast<int>(hmac_key_.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), d.data(), &len);
  OPENSSL_cleanse(message.data(), message.size());
  return d;
}

bool Authenticator::Remembered(const Digest& d) {
  sync::MutexLock lk(mu_);
  bool found = false;
  // Every entry is compared, each in constant time.
  for (const Digest& c : cache_) found |= CRYPTO_memcmp(c.data(), d.data(), d.size()) == 0;
  return found;
}

void Authenticator::Remember(const Digest& d) {
  if (!keyed_) return;
  sync::MutexLock lk(mu_);
  if (cache_.size() < kCachedCredentials) {
    cache_.push_back(d);
  } else {
    // next_ starts at 0, the oldest entry, and after entry 63 goes back to 0, so the oldest is the
    // one replaced.
    cache_[next_] = d;
    next_ = (next_ + 1) % kCachedCredentials;
  }
}

Verdict Authenticator::Verify(std::string_view password, const std::string& hash,
                              const Digest* remember) {
  if (!slot_.Acquire()) return Verdict::kBusy;
  // A scraper's first connections come together and queue here with the same
  // credentials: the first one's bcrypt serves the rest.
  if (remember != nullptr && Remembered(*remember)) {
    slot_.Release();
    return Verdict::kAllowed;
  }
  bcrypts_.fetch_add(1);
  // Large, so on the heap; make_unique zeroes it, which crypt_rn expects before the first use.
  auto data = std::make_unique<crypt_data>();
  std::string phrase(password);
  const char* out = crypt_rn(phrase.c_str(), hash.c_str(), data.get(), sizeof *data);
  const bool match = out != nullptr && std::string_view(out).size() == hash.size() &&
                     CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  // Before the slot is given up, so that the check next in line finds it.
  if (match && remember != nullptr) Remember(*remember);
  slot_.Release();
  OPENSSL_cleanse(phrase.data(), phrase.size());
  OPENSSL_cleanse(data.get(), sizeof *data);
  return match ? Verdict::kAllowed : Verdict::kDenied;
}

Verdict Authenticator::Check(std::string_view authorization) {
  if (users_.empty()) return Verdict::kAllowed;
  std::string user;
  std::string password;
  // bcrypt reads 72 bytes and C strings end at a NUL: longer passwords, or
  // ones holding NUL, would match others.
  if (!DecodeBasic(authorization, user, password) || password.size() > 72 ||
      password.find('\0') != std::string::npos) {
    return Verdict::kDenied;
  }
  const Digest key = Key(user, password);
  if (Remembered(key)) return Verdict::kAllowed;
  const auto it =
      std::find_if(users_.begin(), users_.end(), [&](const auto& u) { return u.first == user; });
  const bool known = it != users_.end();
  // An unknown name takes the same way through slot and bcrypt, but with a null `remember`, so
  // Verify() neither asks the cache nor fills it.
  Verdict v = Verify(password, known ? it->second : dummy_, known ? &key : nullptr);
  OPENSSL_cleanse(password.data(), password.size());
  if (!known && v == Verdict::kAllowed) v = Verdict::kDenied;
  return v;
}

}  // namespace platform::webconfig
