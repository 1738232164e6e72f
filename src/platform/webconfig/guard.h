// The web configuration in force: the TLS context new connections handshake
// with, the credentials and headers every reply passes through, and their
// reload when the file or a certificate it names changes.
//
//   Result<std::shared_ptr<Guard>> g = Guard::Load("/etc/web.yml", log_line);
//   options.tls = [g] { return g->TlsContext(); };
//   server_handler = g->Protect(router_handler, "mailgauge");
//
// The files are looked at (stat) at most every kRecheck, by whichever
// connection or request comes then, never read per request. A change that
// does not load keeps the last good configuration and is logged once; the
// next good one is logged as loaded.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/http/http.h"
#include "platform/sync/mutex.h"
#include "platform/webconfig/auth.h"

struct ssl_ctx_st;

namespace platform::webconfig {

// Half the time within which a rotated certificate is to be served.
inline constexpr auto kRecheck = std::chrono::milliseconds(500);

class Guard : public std::enable_shared_from_this<Guard> {
 public:
  using LogLine = std::function<void(std::string_view)>;

  // Loads the file at `path`; an error names the file and the fault.
  static Result<std::shared_ptr<Guard>> Load(std::string path, LogLine log);

  // The context for a connection accepted now.
  std::shared_ptr<ssl_ctx_st> TlsContext();
  // `inner` behind the configured headers and credentials: a request without
  // them gets 401 with `WWW-Authenticate: Basic realm="<realm>"` and no
  // content, or 503 when bcrypt is too busy to check in time.
  http::Handler Protect(http::Handler inner, std::string realm);

 private:
  // What stat says of a file: a rename over it or a write in place changes it.
  struct Stamp {
    std::string path;
    int error = 0;
    unsigned long dev = 0, ino = 0;
    long size = 0, mtime_ns = 0, ctime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Active;
  static std::vector<Stamp> StampsOf(const std::vector<std::string>& paths);
  Guard(std::string path, LogLine log) : path_(std::move(path)), log_(std::move(log)) {}
  static Result<std::shared_ptr<const Active>> Read(const std::string& path, BcryptSlot& slot);
  std::shared_ptr<const Active> Current();

  const std::string path_;
  const LogLine log_;
  BcryptSlot slot_;  // shared by every configuration, so a reload does not add a core
  sync::Mutex mu_;
  std::shared_ptr<const Active> active_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point checked_ GUARDED_BY(mu_);
  bool checking_ GUARDED_BY(mu_) = false;
  // The files' stamps of the last failed load, so it is told once.
  std::vector<Stamp> failed_ GUARDED_BY(mu_);
};

}  // namespace platform::webconfig
