/*
 * Builds an OpenSSL server context from the TLS settings, or an error that names the setting at
 * fault. Make() goes through protocol versions, certificate chain, private key, client CAs, client
 * policy, cipher suites and curves, and stops at the first failure. Pem() fetches each PEM text
 * and records the files it read, which end up in the result beside the context. The allowed SANs
 * hang on the context itself, where VerifySans() finds them during a handshake.
 */
#include "platform/webconfig/tls_context.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

namespace platform::webconfig {
namespace {

// OpenSSL's reason for the last failure, without anything it was given.
std::string SslReason() {
  // Looked at and then emptied, because a stale entry would mislead a later SSL_get_error() on the
  // same thread.
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(e);
  return reason != nullptr ? reason : fmt::format("error {:#x}", e);
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads from `pem` without copying it, so the string must outlive the BIO.
BioPtr MemBio(const std::string& pem) {
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// The PEM text of a key given inline or by file; `what` names the key in
// errors.
Result<std::string> Pem(const std::string& file, const std::string& inline_pem,
                        std::string_view file_key, std::vector<std::string>& files) {
  // A file wins over inline text when both are set. Inline text adds nothing to `files`; an empty
  // one is refused later, where it is parsed.
  if (file.empty()) return inline_pem;
  Result<std::string> text = ReadSmallFile(file);
  if (!text.ok()) return Error::Wrap(fmt::format("tls_server_config.{}: ", file_key), text.error());
  files.push_back(file);
  return text;
}

// Certificates of a PEM text, in order; none is an error.
Result<std::vector<X509*>> ReadCerts(const std::string& pem, std::string_view key) {
  BioPtr bio = MemBio(pem);
  std::vector<X509*> certs;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.push_back(x);
  // At the end of the text the reader fails with "no start line", which is the normal end. Another
  // reason means a damaged block: after two good certificates and a broken third, both are freed
  // and the whole text is refused.
  const unsigned long last = ERR_peek_last_error();
  ERR_clear_error();
  const bool clean_end =
      ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  if (certs.empty() || !clean_end) {
    for (X509* x : certs) X509_free(x);
    return Error(fmt::format("tls_server_config.{}: expected PEM certificates", key));
  }
  return certs;
}

// Which allowed SANs each context checks: its verify callback finds them here.
int SansIndex() {
  // Reserved once for the process, on first use; Make() stores under this index and VerifySans()
  // reads under it.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

bool NameAllowed(const GENERAL_NAME* name, const std::vector<std::string>& allowed) {
  std::string text;
  switch (name->type) {
    case GEN_DNS:
    case GEN_EMAIL:
    case GEN_URI: {
      // These three kinds share one string type. Its length is used, not a terminating NUL, so a
      // name holding a NUL is compared whole.
      const ASN1_IA5STRING* s = name->d.ia5;
      text.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                  static_cast<std::size_t>(ASN1_STRING_length(s)));
      break;
    }
    case GEN_IPADD: {
      const ASN1_OCTET_STRING* ip = name->d.iPAddress;
      char buf[INET6_ADDRSTRLEN] = {};
      const int len = ASN1_STRING_length(ip);
      const int family = len == 4 ? AF_INET : len == 16 ? AF_INET6 : 0;
      if (family == 0 || inet_ntop(family, ASN1_STRING_get0_data(ip), buf, sizeof buf) == nullptr)
        return false;
      text = buf;
      break;
    }
    default:
      return false;
  }
  // An exact match: case counts, and a "*" stands for itself.
  return std::find(allowed.begin(), allowed.end(), text) != allowed.end();
}

// A verified client certificate must also name one of the allowed SANs.
int VerifySans(int ok, X509_STORE_CTX* store) {
  // OpenSSL calls this for the certificates of the chain in turn; depth 0 is the client's own. The
  // others keep OpenSSL's verdict, and a failed check is never turned into a pass.
  if (ok == 0 || X509_STORE_CTX_get_error_depth(store) != 0) return ok;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* allowed = static_cast<const std::vector<std::string>*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), SansIndex()));
  if (allowed == nullptr || allowed->empty()) return ok;
  // Null when the certificate has no such extension; the loop is then skipped and the certificate
  // rejected. The list is a fresh copy, freed below.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(
      X509_STORE_CTX_get_current_cert(store), NID_subject_alt_name, nullptr, nullptr));
  bool found = false;
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names) && !found; ++i) {
    found = NameAllowed(sk_GENERAL_NAME_value(names, i), *allowed);
  }
  GENERAL_NAMES_free(names);
  if (!found) X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return found ? 1 : 0;
}

// Policies that ask for a certificate but do not check it.
int AcceptAny(int, X509_STORE_CTX*) { return 1; }

// OpenSSL's names of the TLS 1.2 suites given by their IANA names.
Result<std::string> CipherList(const std::vector<std::string>& suites) {
  // A throwaway context, to list the suites this OpenSSL has. `known` belongs to it, so it must
  // live through the loop.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> all(SSL_CTX_new(TLS_server_method()),
                                                        SSL_CTX_free);
  if (!all || SSL_CTX_set_cipher_list(all.get(), "ALL") != 1)
    return Error("tls_server_config.cipher_suites: " + SslReason());
  STACK_OF(SSL_CIPHER)* known = SSL_CTX_get_ciphers(all.get());
  std::string list;
  for (const std::string& suite : suites) {
    const SSL_CIPHER* match = nullptr;
    for (int i = 0; i < sk_SSL_CIPHER_num(known) && match == nullptr; ++i) {
      const SSL_CIPHER* c = sk_SSL_CIPHER_value(known, i);
      const char* standard = SSL_CIPHER_standard_name(c);
      // TLS 1.3 suites are passed over because SSL_CTX_set_cipher_list(), which gets the result,
      // does not set them.
      if (standard != nullptr && suite == standard &&
          std::string_view(SSL_CIPHER_get_version(c)) != "TLSv1.3") {
        match = c;
      }
    }
    if (match == nullptr) {
      return Error(
          fmt::format("tls_server_config.cipher_suites: {:?} is not a TLS 1.2 cipher "
                      "suite this build knows; expected an IANA name such as "
                      "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
                      suite));
    }
    // TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 becomes ECDHE-RSA-AES128-GCM-SHA256; colons join the
    // names in the order given.
    list += (list.empty() ? "" : ":") + std::string(SSL_CIPHER_get_name(match));
  }
  return list;
}

Result<TlsContext> Make(const TlsSettings& tls) {
  TlsContext out;
  auto sans = std::make_shared<const std::vector<std::string>>(tls.client_allowed_sans);
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (raw == nullptr) return Error("tls_server_config: " + SslReason());
  // The deleter keeps the allowed SANs alive as long as the context.
  out.ctx = std::shared_ptr<SSL_CTX>(raw, [sans](SSL_CTX* c) { SSL_CTX_free(c); });
  SSL_CTX* ctx = raw;
  SSL_CTX_set_ex_data(ctx, SansIndex(), const_cast<std::vector<std::string>*>(sans.get()));

  if (SSL_CTX_set_min_proto_version(ctx, tls.min_version) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, tls.max_version) != 1) {
    return Error("tls_server_config.min_version: " + SslReason());
  }
  // Client renegotiation costs the server a handshake per request of the
  // client's.
  SSL_CTX_set_options(ctx,
                      SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                          (tls.prefer_server_cipher_suites ? SSL_OP_CIPHER_SERVER_PREFERENCE : 0));
  // A record in one read rather than its header and body in two.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  static constexpr unsigned char kSessionContext[] = "platform-webconfig";
  // Without a context id OpenSSL refuses to resume sessions when client certificates are asked
  // for. The size leaves out the closing NUL: 18 bytes.
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);

  Result<std::string> cert_pem = Pem(tls.cert_file, tls.cert, "cert_file", out.files);
  if (!cert_pem.ok()) return cert_pem.error();
  Result<std::vector<X509*>> chain = ReadCerts(cert_pem.value(), "cert_file");
  if (!chain.ok()) return chain.error();
  // The first certificate must be the server's own. The context takes its own reference, so ours
  // is freed whether or not the call succeeded.
  int used = SSL_CTX_use_certificate(ctx, chain.value().front());
  X509_free(chain.value().front());
  for (std::size_t i = 1; i < chain.value().size(); ++i) {
    // add0 takes the certificate; on failure it is still ours.
    if (used == 1 && SSL_CTX_add0_chain_cert(ctx, chain.value()[i]) == 1) continue;
    // Holds for the rest of the loop too: if the second of three fails, the third is freed without
    // being added.
    used = 0;
    X509_free(chain.value()[i]);
  }
  if (used != 1) return Error("tls_server_config.cert_file: " + SslReason());

  Result<std::string> key_pem = Pem(tls.key_file, tls.key, "key_file", out.files);
  if (!key_pem.ok()) return key_pem.error();
  {
    BioPtr bio = MemBio(key_pem.value());
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (key == nullptr) {
      ERR_clear_error();
      return Error("tls_server_config.key_file: expected an unencrypted PEM private key");
    }
    used = SSL_CTX_use_PrivateKey(ctx, key);
    EVP_PKEY_free(key);
    if (used != 1 || SSL_CTX_check_private_key(ctx) != 1) {
      return Error("tls_server_config.key_file: does not match the certificate: " + SslReason());
    }
  }

  if (!tls.client_ca_file.empty() || !tls.client_ca.empty()) {
    Result<std::string> ca_pem =
        Pem(tls.client_ca_file, tls.client_ca, "client_ca_file", out.files);
    if (!ca_pem.ok()) return ca_pem.error();
    Result<std::vector<X509*>> cas = ReadCerts(ca_pem.value(), "client_ca_file");
    if (!cas.ok()) return cas.error();
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    bool added = true;
    for (X509* ca : cas.value()) {
      // The store is what client certificates are verified against; the client CA list is what the
      // client is told to choose from. Neither takes over our reference, and after a failure the
      // rest are just freed.
      added = added && X509_STORE_add_cert(store, ca) == 1 && SSL_CTX_add_client_CA(ctx, ca) == 1;
      X509_free(ca);
    }
    if (!added) return Error("tls_server_config.client_ca_file: " + SslReason());
  }

  // SSL_VERIFY_PEER asks for a certificate, and the second flag refuses a client without one. The
  // allowed SANs count only in the two policies that use VerifySans.
  switch (tls.client_auth) {
    case ClientAuth::kNoClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
      break;
    case ClientAuth::kRequestClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, AcceptAny);
      break;
    case ClientAuth::kRequireAnyClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAny);
      break;
    case ClientAuth::kVerifyClientCertIfGiven:
      // A client that sends no certificate passes even when SANs are listed, since the callback
      // runs only for a certificate.
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, VerifySans);
      break;
    case ClientAuth::kRequireAndVerifyClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, VerifySans);
      break;
  }

  if (!tls.cipher_suites.empty()) {
    Result<std::string> list = CipherList(tls.cipher_suites);
    if (!list.ok()) return list.error();
    if (SSL_CTX_set_cipher_list(ctx, list.value().c_str()) != 1)
      return Error("tls_server_config.cipher_suites: " + SslReason());
  }
  if (!tls.curve_preferences.empty()) {
    std::string groups;
    // The names "X25519" and "P-256" become "X25519:P-256".
    for (const std::string& g : tls.curve_preferences) groups += (groups.empty() ? "" : ":") + g;
    if (SSL_CTX_set1_groups_list(ctx, groups.c_str()) != 1)
      return Error("tls_server_config.curve_preferences: " + SslReason());
  }
  return out;
}

}  // namespace

Result<TlsContext> MakeTlsContext(const TlsSettings& tls, const std::string& path) {
  Result<TlsContext> ctx = Make(tls);
  // The prefixes add up: "web config file /etc/web.yml: tls_server_config.cert_file: expected PEM
  // certificates".
  if (!ctx.ok()) return Error::Wrap(fmt::format("web config file {}: ", path), ctx.error());
  return ctx;
}

}  // namespace platform::webconfig
