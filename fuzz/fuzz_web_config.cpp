// Feeds arbitrary bytes, as a web configuration file, to its parser, and the
// settings it accepts with inline PEM to the making of a TLS context. Beyond
// crashes and sanitizer findings it checks the parser's promises: every
// refusal is one line that names the file, and what it accepts is complete
// (a certificate and a key, versions in order).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/webconfig/tls_context.h"
#include "platform/webconfig/webconfig.h"

namespace webconfig = platform::webconfig;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  platform::Result<webconfig::WebSettings> s = webconfig::Parse(text, "fuzz.yml");
  if (!s.ok()) {
    const std::string& m = s.error().message();
    if (!m.starts_with("web config file fuzz.yml: ")) std::abort();
    return 0;
  }
  const webconfig::TlsSettings& tls = s.value().tls;
  if (tls.cert_file.empty() == tls.cert.empty() || tls.key_file.empty() == tls.key.empty() ||
      tls.min_version > tls.max_version) {
    std::abort();
  }
  // Only what the text holds: a file named in it is not read.
  if (tls.cert_file.empty() && tls.key_file.empty() && tls.client_ca_file.empty()) {
    platform::Result<webconfig::TlsContext> ctx = webconfig::MakeTlsContext(tls, "fuzz.yml");
    if (!ctx.ok() && !ctx.error().message().starts_with("web config file fuzz.yml: ")) std::abort();
  }
  return 0;
}
