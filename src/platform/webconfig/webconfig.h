// The web configuration file that Prometheus exporters share
// (`--web.config.file`): TLS with client certificates, basic auth with bcrypt
// hashes and security headers, read into plain settings and checked.
//
//   platform::Result<WebSettings> s = platform::webconfig::Parse(text, "/etc/web.yml");
//
// Every error names the file, the key and what is expected, on one line.
// What the file names (certificates, keys) is read by tls_context.h.
//
// Thread-compatible: the settings are plain values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"

namespace platform::webconfig {

// Far beyond any web configuration, certificate chain or CA bundle; a path
// pointed at a device or a huge file is refused rather than read.
inline constexpr std::size_t kMaxFileBytes = 1 << 20;

enum class ClientAuth {
  kNoClientCert,
  kRequestClientCert,
  kRequireAnyClientCert,
  kVerifyClientCertIfGiven,
  kRequireAndVerifyClientCert,
};

// 0x0301 (TLS 1.0) to 0x0304 (TLS 1.3), as OpenSSL numbers them.
using TlsVersion = int;

struct TlsSettings {
  std::string cert_file;
  std::string key_file;
  std::string cert;  // inline PEM, instead of cert_file
  std::string key;   // inline PEM, instead of key_file
  ClientAuth client_auth = ClientAuth::kNoClientCert;
  std::string client_ca_file;
  std::string client_ca;  // inline PEM, instead of client_ca_file
  std::vector<std::string> client_allowed_sans;
  TlsVersion min_version = 0x0303;
  TlsVersion max_version = 0x0304;
  std::vector<std::string> cipher_suites;  // IANA names, TLS 1.2 only
  bool prefer_server_cipher_suites = true;
  std::vector<std::string> curve_preferences;  // OpenSSL group names
};

struct WebSettings {
  TlsSettings tls;
  // Header name and value, added to every reply.
  std::vector<std::pair<std::string, std::string>> headers;
  // User name and bcrypt hash.
  std::vector<std::pair<std::string, std::string>> users;
};

// Decodes and checks the text of the file at `path` (named in errors).
Result<WebSettings> Parse(std::string_view text, const std::string& path);

// Reads a file named by the configuration, at most kMaxFileBytes.
Result<std::string> ReadSmallFile(const std::string& path);

// Reads and parses the file at `path`.
Result<WebSettings> Load(const std::string& path);

}  // namespace platform::webconfig
