/*
 * Turns the YAML text of a web configuration into checked WebSettings. Load fetches the text with
 * ReadSmallFile and passes it to Parse, which lays out the format as nested yaml records whose
 * targets are fields of one local Raw. yaml::Decode fills those fields, and only then does
 * CheckSettings judge them together, since many rules span several keys. CheckSettings also
 * finishes the settings: policy and version words become numbers, curve names become OpenSSL's,
 * and header texts become a list. It stops at the first fault and returns it as text, and Parse
 * puts the file's path in front.
 */
#include "platform/webconfig/webconfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "platform/error/errno_text.h"
#include "platform/error/unique_fd.h"
#include "platform/yaml/yaml.h"

namespace platform::webconfig {
namespace {

// The value is a plain int so that Lookup and Choices can serve both the policies and the TLS
// versions.
struct Named {
  std::string_view name;
  int value;
};

constexpr std::array<Named, 5> kClientAuth{{
    {"NoClientCert", static_cast<int>(ClientAuth::kNoClientCert)},
    {"RequestClientCert", static_cast<int>(ClientAuth::kRequestClientCert)},
    {"RequireAnyClientCert", static_cast<int>(ClientAuth::kRequireAnyClientCert)},
    {"VerifyClientCertIfGiven", static_cast<int>(ClientAuth::kVerifyClientCertIfGiven)},
    {"RequireAndVerifyClientCert", static_cast<int>(ClientAuth::kRequireAndVerifyClientCert)},
}};
// The numbers rise with the version, which lets CheckSettings compare min_version and max_version
// as integers.
constexpr std::array<Named, 4> kVersions{{
    {"TLS10", 0x0301},
    {"TLS11", 0x0302},
    {"TLS12", 0x0303},
    {"TLS13", 0x0304},
}};
// The format's curve names and OpenSSL's for the same groups.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kCurves{{
    {"CurveP256", "P-256"},
    {"CurveP384", "P-384"},
    {"CurveP521", "P-521"},
    {"X25519", "X25519"},
}};
// Paired by index with the values array in CheckSettings, so a change of order or length here
// needs the same change there.
constexpr std::array<std::string_view, 5> kHeaders{"Content-Security-Policy", "X-Frame-Options",
                                                   "X-Content-Type-Options", "X-XSS-Protection",
                                                   "Strict-Transport-Security"};

template <std::size_t N>
std::string Choices(const std::array<Named, N>& names) {
  std::string out;
  for (const Named& n : names) out += (out.empty() ? "" : ", ") + std::string(n.name);
  return out;
}

template <std::size_t N>
std::optional<int> Lookup(const std::array<Named, N>& names, std::string_view name) {
  for (const Named& n : names) {
    if (n.name == name) return n.value;
  }
  return std::nullopt;
}

// Tests the length first, which keeps the fixed indexes below inside the text. The 60 characters
// are 4 of prefix, 2 of cost, 1 dollar sign and the 53 that follow.
bool IsBcrypt(std::string_view hash) {
  // "$2b$" cost "$" and 53 characters of salt and digest; bcrypt's costs
  // run from 4 to 31.
  if (hash.size() != 60 ||
      !(hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$")) ||
      hash[6] != '$' || hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9') {
    return false;
  }
  // For a hash starting "$2b$12$" this is 1 * 10 + 2 = 12, which passes; "$2b$03$" gives 3 and is
  // refused.
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  return cost >= 4 && cost <= 31;
}

// A value that could break a reply's header block.
bool HasControl(std::string_view value) {
  // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be negative and
  // count as below 0x20.
  return std::any_of(value.begin(), value.end(), [](char c) {
    return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
  });
}

// The format's text fields, checked once decoded.
struct Raw {
  WebSettings s;
  bool tls_given = false;
  std::string client_auth_type;
  std::string min_version;
  std::string max_version;
  bool http2 = false;
  std::string csp, frame, content_type, xss, hsts;
  bool rate_limit_given = false;
};

// Returns an empty string when the settings hold. It changes raw as it goes, rewriting curve names
// and appending headers, so it can run only once on the same Raw.
std::string CheckSettings(Raw& raw) {
  TlsSettings& t = raw.s.tls;
  // Tells an absent section from an empty one: a bare tls_server_config key counts as given and is
  // refused further down for its lacking certificate.
  if (!raw.tls_given) {
    return "tls_server_config: missing; with a web configuration nothing is served without TLS, "
           "so cert_file (or cert) and key_file (or key) are required";
  }
  if (!t.cert_file.empty() && !t.cert.empty())
    return "tls_server_config.cert: given with cert_file; expected one of them";
  if (!t.key_file.empty() && !t.key.empty())
    return "tls_server_config.key: given with key_file; expected one of them";
  if (t.cert_file.empty() && t.cert.empty())
    return "tls_server_config.cert_file: missing; expected the path of a PEM certificate";
  if (t.key_file.empty() && t.key.empty())
    return "tls_server_config.key_file: missing; expected the path of a PEM private key";
  if (!t.client_ca_file.empty() && !t.client_ca.empty())
    return "tls_server_config.client_ca: given with client_ca_file; expected one of them";
  if (!raw.client_auth_type.empty()) {
    std::optional<int> a = Lookup(kClientAuth, raw.client_auth_type);
    if (!a) {
      return fmt::format(
          "tls_server_config.client_auth_type: {:?} is not a policy; expected one "
          "of {}",
          raw.client_auth_type, Choices(kClientAuth));
    }
    t.client_auth = static_cast<ClientAuth>(*a);
  }
  const bool verifies = t.client_auth == ClientAuth::kVerifyClientCertIfGiven ||
                        t.client_auth == ClientAuth::kRequireAndVerifyClientCert;
  // The client_auth_type text can't be empty here: the default policy does not verify, so a
  // verifying one must have been named.
  if (verifies && t.client_ca_file.empty() && t.client_ca.empty()) {
    return fmt::format(
        "tls_server_config.client_ca_file: missing; client_auth_type {} verifies "
        "client certificates against it",
        raw.client_auth_type);
  }
  if (!verifies && (!t.client_ca_file.empty() || !t.client_ca.empty())) {
    return "tls_server_config.client_ca_file: given, but client_auth_type does not verify client "
           "certificates; expected VerifyClientCertIfGiven or RequireAndVerifyClientCert";
  }
  // VerifyClientCertIfGiven is not enough, as it admits clients without a certificate, which have
  // no names to compare.
  if (!t.client_allowed_sans.empty() && t.client_auth != ClientAuth::kRequireAndVerifyClientCert) {
    return "tls_server_config.client_allowed_sans: expected client_auth_type "
           "RequireAndVerifyClientCert with it";
  }
  // Both bounds go through the same steps. An empty text keeps the default from TlsSettings,
  // 0x0303 for the lower and 0x0304 for the upper.
  for (auto [text, target, key] : {std::tuple{&raw.min_version, &t.min_version, "min_version"},
                                   std::tuple{&raw.max_version, &t.max_version, "max_version"}}) {
    if (text->empty()) continue;
    std::optional<int> v = Lookup(kVersions, *text);
    if (!v) {
      return fmt::format("tls_server_config.{}: {:?} is not a version; expected one of {}", key,
                         *text, Choices(kVersions));
    }
    *target = *v;
  }
  // Compared once both are settled, defaults included: max_version TLS11 alone leaves 0x0303 above
  // 0x0302 and fails.
  if (t.min_version > t.max_version)
    return "tls_server_config.min_version: above max_version; expected it at or below";
  for (std::string& curve : t.curve_preferences) {
    auto it = std::find_if(kCurves.begin(), kCurves.end(),
                           [&](const auto& c) { return c.first == curve; });
    if (it == kCurves.end()) {
      return fmt::format(
          "tls_server_config.curve_preferences: {:?} is not a curve; expected "
          "CurveP256, CurveP384, CurveP521 or X25519",
          curve);
    }
    curve = std::string(it->second);
  }
  if (raw.http2) {
    return "http_server_config.http2: true is not supported; this server speaks HTTP/1.1 only, "
           "expected false or no key";
  }
  if (!raw.frame.empty() && raw.frame != "deny" && raw.frame != "sameorigin") {
    return "http_server_config.headers.X-Frame-Options: expected deny or sameorigin";
  }
  if (!raw.content_type.empty() && raw.content_type != "nosniff") {
    return "http_server_config.headers.X-Content-Type-Options: expected nosniff";
  }
  const std::array<const std::string*, 5> values{&raw.csp, &raw.frame, &raw.content_type, &raw.xss,
                                                 &raw.hsts};
  for (std::size_t i = 0; i < kHeaders.size(); ++i) {
    // A header without text is left out of the list, so no empty value is sent.
    if (values[i]->empty()) continue;
    if (HasControl(*values[i])) {
      return fmt::format(
          "http_server_config.headers.{}: holds a control character; expected one "
          "line of text",
          kHeaders[i]);
    }
    raw.s.headers.emplace_back(kHeaders[i], *values[i]);
  }
  for (const auto& [user, hash] : raw.s.users) {
    // Basic authentication joins name and password with ':', so a name holding one could not be
    // told from its password. The error leaves the name out, as a control character could break
    // its single line.
    if (user.empty() || user.find(':') != std::string::npos || HasControl(user)) {
      return "basic_auth_users: a user name is empty or holds ':' or a control character; "
             "expected a name a client can send";
    }
    if (!IsBcrypt(hash)) {
      return fmt::format(
          "basic_auth_users.{}: expected a bcrypt hash ($2a$, $2b$ or $2y$, 60 "
          "characters)",
          user);
    }
  }
  if (raw.rate_limit_given) {
    return "rate_limit: not supported; use the flags --use_ratelimit, --rate_limit_interval and "
           "--rate_limit_size";
  }
  return {};
}

}  // namespace

Result<WebSettings> Parse(std::string_view text, const std::string& path) {
  // The records below hold pointers into raw, so it has to stay in place until Decode is done.
  Raw raw;
  TlsSettings& t = raw.s.tls;
  yaml::Record tls("tls_server_config");
  tls.Strict()
      .Given(raw.tls_given)
      .Text("cert_file", t.cert_file)
      .Text("key_file", t.key_file)
      .Text("cert", t.cert)
      .Text("key", t.key)
      .Text("client_auth_type", raw.client_auth_type)
      .Text("client_ca_file", t.client_ca_file)
      .Text("client_ca", t.client_ca)
      .TextList("client_allowed_sans", t.client_allowed_sans)
      .Text("min_version", raw.min_version)
      .Text("max_version", raw.max_version)
      .TextList("cipher_suites", t.cipher_suites)
      .Switch("prefer_server_cipher_suites", t.prefer_server_cipher_suites)
      .TextList("curve_preferences", t.curve_preferences);
  // Built from the inside out: Nested takes a finished record, so headers has to be complete
  // before it moves into http, and http before it moves into record.
  yaml::Record headers("http_server_config.headers");
  headers.Strict()
      .Text("Content-Security-Policy", raw.csp)
      .Text("X-Frame-Options", raw.frame)
      .Text("X-Content-Type-Options", raw.content_type)
      .Text("X-XSS-Protection", raw.xss)
      .Text("Strict-Transport-Security", raw.hsts);
  yaml::Record http("http_server_config");
  http.Strict().Switch("http2", raw.http2).Nested("headers", std::move(headers));
  // Neither strict nor given any fields, so the decoder accepts any mapping here and just sets the
  // flag; CheckSettings then answers with the flags to use instead.
  yaml::Record rate("rate_limit");
  rate.Given(raw.rate_limit_given);
  yaml::Record record("web config");
  record.Strict()
      .Nested("tls_server_config", std::move(tls))
      .Nested("http_server_config", std::move(http))
      .TextMap("basic_auth_users", raw.s.users)
      .Nested("rate_limit", std::move(rate));
  if (Error err = yaml::Decode(text, record)) {
    return Error::Wrap(fmt::format("web config file {}: ", path), err);
  }
  if (std::string why = CheckSettings(raw); !why.empty()) {
    return Error(fmt::format("web config file {}: {}", path, why));
  }
  // A plain return would copy, because raw.s is a member and not a whole local variable.
  return std::move(raw.s);
}

Result<std::string> ReadSmallFile(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, so that the
  // regular-file test below can refuse it. O_NOCTTY keeps a terminal from becoming the controlling
  // one.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return Error::FromErrno(fmt::format("open {}: {}", path, ErrnoText(errno)), errno);
  struct stat st {};
  // Asks the open descriptor and not the path, so the file tested is the one read even if the path
  // is replaced in between.
  if (::fstat(fd.get(), &st) != 0)
    return Error::FromErrno(fmt::format("stat {}: {}", path, ErrnoText(errno)), errno);
  if (!S_ISREG(st.st_mode)) return Error(fmt::format("read {}: not a regular file", path));
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno(fmt::format("read {}: {}", path, ErrnoText(errno)), errno);
    if (n == 0) break;
    // Counts the bytes read instead of relying on st_size, as a file can grow meanwhile. Exactly
    // 1048576 bytes still pass; one more fails.
    if (text.size() + static_cast<std::size_t>(n) > kMaxFileBytes) {
      return Error(fmt::format("read {}: larger than {} bytes", path, kMaxFileBytes));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

Result<WebSettings> Load(const std::string& path) {
  Result<std::string> text = ReadSmallFile(path);
  // The error from ReadSmallFile already names the path, so only the kind of file is added here.
  if (!text.ok()) return Error::Wrap("web config file: ", text.error());
  return Parse(text.value(), path);
}

}  // namespace platform::webconfig
