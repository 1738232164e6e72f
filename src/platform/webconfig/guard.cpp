/*
 * Keeps the web configuration in force as an immutable snapshot and swaps in a new one when its
 * files change. Read() builds a snapshot from the parsed settings, the TLS context, the
 * authenticator and the stamps of the files used. TlsContext() and the handlers from Protect() go
 * through Current(), which now and then compares fresh stamps with the snapshot's and reloads on a
 * difference. mu_ guards the swap, while stat and the reload run outside it.
 */
#include "platform/webconfig/guard.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "platform/webconfig/tls_context.h"
#include "platform/webconfig/webconfig.h"

namespace platform::webconfig {

// Shared as const: a request keeps the snapshot it took even when a reload replaces it. Each has
// its own Authenticator, so credentials remembered before a reload go through bcrypt once more.
struct Guard::Active {
  webconfig::TlsContext tls;
  std::unique_ptr<Authenticator> auth;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<Stamp> stamps;  // of the file and those it names, as loaded
};

std::vector<Guard::Stamp> Guard::StampsOf(const std::vector<std::string>& paths) {
  std::vector<Stamp> out;
  for (const std::string& p : paths) {
    Stamp s{.path = p};
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
      // A failure is part of the stamp: a file that vanishes counts as a change, while one that
      // stays away compares equal.
      s.error = errno;
    } else {
      s.dev = st.st_dev;
      s.ino = st.st_ino;
      s.size = st.st_size;
      s.mtime_ns = st.st_mtim.tv_sec * 1'000'000'000L + st.st_mtim.tv_nsec;
      s.ctime_ns = st.st_ctim.tv_sec * 1'000'000'000L + st.st_ctim.tv_nsec;
    }
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::shared_ptr<const Guard::Active>> Guard::Read(const std::string& path,
                                                         BcryptSlot& slot) {
  Result<WebSettings> settings = webconfig::Load(path);
  if (!settings.ok()) return settings.error();
  Result<webconfig::TlsContext> tls = MakeTlsContext(settings.value().tls, path);
  if (!tls.ok()) return tls.error();
  auto active = std::make_shared<Active>();
  active->tls = std::move(tls).value();
  active->auth = std::make_unique<Authenticator>(std::move(settings.value().users), slot);
  active->headers = std::move(settings.value().headers);
  std::vector<std::string> files{path};
  files.insert(files.end(), active->tls.files.begin(), active->tls.files.end());
  active->stamps = StampsOf(files);
  return std::shared_ptr<const Active>(std::move(active));
}

Result<std::shared_ptr<Guard>> Guard::Load(std::string path, LogLine log) {
  std::shared_ptr<Guard> g(new Guard(std::move(path), std::move(log)));  // private constructor
  Result<std::shared_ptr<const Active>> active = Read(g->path_, g->slot_);
  if (!active.ok()) return active.error();
  sync::MutexLock lk(g->mu_);
  g->active_ = std::move(active).value();
  g->checked_ = std::chrono::steady_clock::now();
  return g;
}

std::shared_ptr<const Guard::Active> Guard::Current() {
  std::shared_ptr<const Active> current;
  {
    sync::MutexLock lk(mu_);
    current = active_;
    const auto now = std::chrono::steady_clock::now();
    // One caller at a time checks; the others go on with the current snapshot without waiting.
    // After a check at 0 ms, a call at 300 ms returns here and one at 600 ms checks again.
    if (checking_ || now - checked_ < kRecheck) return current;
    checking_ = true;
    checked_ = now;
  }
  std::vector<std::string> paths;
  for (const Stamp& s : current->stamps) paths.push_back(s.path);
  const std::vector<Stamp> stamps = StampsOf(paths);
  bool unchanged;
  {
    sync::MutexLock lk(mu_);
    // Stamps equal to failed_ belong to files that would not load; they are not read again until a
    // stamp changes.
    unchanged = stamps == current->stamps || stamps == failed_;
    if (unchanged) checking_ = false;
  }
  if (unchanged) return current;
  Result<std::shared_ptr<const Active>> next = Read(path_, slot_);
  std::string line;
  {
    sync::MutexLock lk(mu_);
    checking_ = false;
    if (next.ok()) {
      active_ = next.value();
      failed_.clear();
      line = "web config: loaded the changed configuration from " + path_;
    } else {
      failed_ = stamps;
      line = "web config: keeping the last good configuration: " + next.error().message();
    }
    current = active_;
  }
  // Called with the lock released, so a slow log holds up no other caller.
  if (log_) log_(line);
  return current;
}

std::shared_ptr<ssl_ctx_st> Guard::TlsContext() { return Current()->tls.ctx; }

http::Handler Guard::Protect(http::Handler inner, std::string realm) {
  const std::string challenge = "Basic realm=\"" + realm + "\"";
  // The handler holds its own reference and so keeps the guard alive. shared_from_this() needs the
  // shared_ptr that Load() makes.
  return [self = shared_from_this(), inner = std::move(inner), challenge](http::ResponseWriter& w,
                                                                          const http::Request& r) {
    const std::shared_ptr<const Active> current = self->Current();
    // Set before the check, so 401 and 503 replies carry them too, from the same snapshot as the
    // credentials.
    for (const auto& [name, value] : current->headers) w.Header().Set(name, value);
    switch (current->auth->Check(r.header.Get("Authorization"))) {
      case Verdict::kAllowed:
        inner(w, r);
        return;
      case Verdict::kDenied:
        w.Header().Set("WWW-Authenticate", challenge);
        w.WriteHeader(401);
        return;
      case Verdict::kBusy:
        w.Header().Set("Retry-After", "1");
        w.WriteHeader(503);
        return;
    }
  };
}

}  // namespace platform::webconfig
