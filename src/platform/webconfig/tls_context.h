// An OpenSSL server context made from the TLS settings of a web
// configuration: certificate chain and key, client-certificate policy and
// allowed SANs, versions, TLS 1.2 cipher suites and curves.
//
//   Result<TlsContext> ctx = MakeTlsContext(settings.tls, "/etc/web.yml");
//   SSL* ssl = SSL_new(ctx.value().ctx.get());
//
// Thread-safe once made: OpenSSL contexts may serve handshakes on any number
// of threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/webconfig/webconfig.h"

struct ssl_ctx_st;

namespace platform::webconfig {

struct TlsContext {
  std::shared_ptr<ssl_ctx_st> ctx;
  // The files read to make it, for noticing a change.
  std::vector<std::string> files;
};

// Errors name `path` (the web configuration), the key and the fault; they
// never quote a key's content.
Result<TlsContext> MakeTlsContext(const TlsSettings& tls, const std::string& path);

}  // namespace platform::webconfig
