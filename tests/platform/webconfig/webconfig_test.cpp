/*
 * Checks the web configuration from its YAML text to the running TLS context and the password
 * check. Parse is tested on text alone and Load on files it must refuse. Authenticator is given
 * bcrypt hashes directly and shares with the test a BcryptSlot, which one holder has at a time; a
 * test that holds the slot itself can thus see who has to wait. The guard tests make real
 * certificates, swap files underneath a loaded Guard and compare the contexts it hands out before
 * and after.
 */
#include "platform/webconfig/webconfig.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../support/temp_dir.h"
#include "platform/webconfig/auth.h"
#include "platform/webconfig/guard.h"
#include "platform/webconfig/tls_context.h"

namespace platform::webconfig {
namespace {

// "secret" and "other" at bcrypt cost 4.
constexpr std::string_view kSecretHash =
    "$2b$04$7jlR2nzcczCNK6GL1fLFJ.H16QmoyTHUJd2pxXYo8UODDJL04P98i";
// Cost 4 is the lowest that bcrypt allows, which keeps the many checks below quick.
constexpr std::string_view kOtherHash =
    "$2b$04$y6yd5I6j79eHLk7WwHg1yeMo99flGx/fqwlLnDS1Q6nxyrDAAbgo.";

// Ends inside the tls_server_config block. Text added with a two-space indent continues that
// block, and text at the left margin starts a new top-level key.
constexpr std::string_view kTls = "tls_server_config:\n  cert_file: c.pem\n  key_file: k.pem\n";

struct ParseCase {
  // Becomes part of the test's name through the generator at the end of the table, so it must be
  // unique and made of letters and digits.
  std::string name;
  std::string yaml;
  std::string error;  // a part of the error; empty: it parses
};

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

// A failure must name the file it was given, hold the expected part of the message and stay on one
// line, even when the YAML parser supplied the reason.
TEST_P(ParseTable, NamesFileKeyAndExpectation) {
  const ParseCase& c = GetParam();
  Result<WebSettings> s = Parse(c.yaml, "/etc/web.yml");
  if (c.error.empty()) {
    EXPECT_TRUE(s.ok()) << s.error().message();
    return;
  }
  ASSERT_FALSE(s.ok());
  const std::string& m = s.error().message();
  EXPECT_TRUE(m.starts_with("web config file /etc/web.yml: ")) << m;
  EXPECT_NE(m.find(c.error), std::string::npos) << m;
  EXPECT_EQ(m.find('\n'), std::string::npos) << m;
}

// Puts the smallest valid configuration in front, so that a case fails for what it adds and not
// for a missing certificate or key.
std::string Tls(std::string more) { return std::string(kTls) + more; }

// Parsing does not need the named files: c.pem is not created by these tests, yet the Minimal case
// passes. In HeaderInjection the doubled backslashes leave the escapes to YAML, which turns them
// into a real line break inside the value. CostBeyondBcrypt cuts the first six characters,
// "$2b$04", from a good hash and puts "$2b$32" there; bcrypt's highest cost is 31. Several cases
// depend on two keys at once, such as a CA file given while the policy does not verify.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTable,
    ::testing::Values(
        ParseCase{"Minimal", std::string(kTls), ""},
        ParseCase{"InlineCertAndKey", "tls_server_config:\n  cert: x\n  key: y\n", ""},
        ParseCase{"Everything",
                  Tls("  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.pem\n"
                      "  client_allowed_sans: [prom.example]\n  min_version: TLS12\n"
                      "  max_version: TLS13\n  cipher_suites: [TLS_AES_128_GCM_SHA256]\n"
                      "  prefer_server_cipher_suites: false\n  curve_preferences: [X25519]\n"
                      "http_server_config:\n  http2: false\n  headers:\n"
                      "    X-Frame-Options: deny\n    Strict-Transport-Security: max-age=3\n"
                      "basic_auth_users:\n  prom: " +
                      std::string(kSecretHash) + "\n"),
                  ""},
        ParseCase{"EmptyFile", "", "tls_server_config: missing"},
        ParseCase{"NoTls", "basic_auth_users:\n  a: " + std::string(kSecretHash) + "\n",
                  "tls_server_config: missing"},
        ParseCase{"Syntax", "tls_server_config: [", "yaml: line"},
        ParseCase{"UnknownTopKey", Tls("tls_config: {}\n"),
                  "field tls_config not found in type web config"},
        ParseCase{"UnknownTlsKey", Tls("  certfile: x\n"),
                  "field certfile not found in type tls_server_config"},
        ParseCase{"UnknownHeader", Tls("http_server_config:\n  headers:\n    X-Other: a\n"),
                  "field X-Other not found in type http_server_config.headers"},
        ParseCase{"WrongType", Tls("  cipher_suites: abc\n"), "into []string"},
        ParseCase{"CertTwice", Tls("  cert: x\n"), "tls_server_config.cert: given with cert_file"},
        ParseCase{"NoKey", "tls_server_config:\n  cert_file: c.pem\n",
                  "tls_server_config.key_file: missing"},
        ParseCase{"NoCert", "tls_server_config:\n  key_file: k.pem\n",
                  "tls_server_config.cert_file: missing"},
        ParseCase{"BadPolicy", Tls("  client_auth_type: Always\n"),
                  "client_auth_type: \"Always\" is not a policy; expected one of NoClientCert, "
                  "RequestClientCert"},
        ParseCase{"VerifyWithoutCa", Tls("  client_auth_type: VerifyClientCertIfGiven\n"),
                  "tls_server_config.client_ca_file: missing"},
        ParseCase{"CaWithoutVerify", Tls("  client_ca_file: ca.pem\n"),
                  "client_auth_type does not verify"},
        ParseCase{"CaTwice",
                  Tls("  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: a\n"
                      "  client_ca: b\n"),
                  "tls_server_config.client_ca: given with client_ca_file"},
        ParseCase{"SansWithoutVerify", Tls("  client_allowed_sans: [a]\n"),
                  "client_allowed_sans: expected client_auth_type RequireAndVerifyClientCert"},
        ParseCase{"BadVersion", Tls("  min_version: TLS14\n"),
                  "tls_server_config.min_version: \"TLS14\" is not a version"},
        ParseCase{"VersionsCrossed", Tls("  min_version: TLS13\n  max_version: TLS12\n"),
                  "min_version: above max_version"},
        ParseCase{"BadCurve", Tls("  curve_preferences: [P256]\n"),
                  "curve_preferences: \"P256\" is not a curve"},
        ParseCase{"Http2", Tls("http_server_config:\n  http2: true\n"),
                  "http_server_config.http2: true is not supported"},
        ParseCase{"FrameOptions", Tls("http_server_config:\n  headers:\n    X-Frame-Options: x\n"),
                  "X-Frame-Options: expected deny or sameorigin"},
        ParseCase{"HeaderInjection",
                  Tls("http_server_config:\n  headers:\n    X-XSS-Protection: \"1\\r\\nSet-Cookie: "
                      "a\"\n"),
                  "X-XSS-Protection: holds a control character"},
        ParseCase{"NotBcrypt", Tls("basic_auth_users:\n  prom: $1$abc$def\n"),
                  "basic_auth_users.prom: expected a bcrypt hash"},
        ParseCase{
            "CostBeyondBcrypt",
            Tls("basic_auth_users:\n  prom: $2b$32" + std::string(kSecretHash.substr(6)) + "\n"),
            "basic_auth_users.prom: expected a bcrypt hash"},
        ParseCase{"ColonUser",
                  Tls("basic_auth_users:\n  \"a:b\": " + std::string(kSecretHash) + "\n"),
                  "basic_auth_users: a user name"},
        ParseCase{"UserTwice",
                  Tls("basic_auth_users:\n  a: " + std::string(kSecretHash) +
                      "\n  a: " + std::string(kOtherHash) + "\n"),
                  "mapping key \"a\" already defined"},
        ParseCase{"UsersNotMap", Tls("basic_auth_users: [a]\n"), "into map[string]string"},
        ParseCase{"RateLimit", Tls("rate_limit:\n  interval: 1s\n"),
                  "rate_limit: not supported; use the flags --use_ratelimit"}),
    [](const auto& info) { return info.param.name; });

TEST(Parse, MapsNamesToOpenSslAndKeepsHeaders) {
  Result<WebSettings> s = Parse(
      Tls("  client_auth_type: RequireAnyClientCert\n  min_version: TLS13\n"
          "  curve_preferences: [CurveP384, X25519]\nhttp_server_config:\n  headers:\n"
          "    X-Content-Type-Options: nosniff\n    Content-Security-Policy: default-src 'none'\n"),
      "w.yml");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s.value().tls.client_auth, ClientAuth::kRequireAnyClientCert);
  EXPECT_EQ(s.value().tls.min_version, 0x0304);
  // No max_version was given, so the highest version comes out as TLS 1.3, the same value as the
  // minimum.
  EXPECT_EQ(s.value().tls.max_version, 0x0304);
  // The curve is renamed to the form OpenSSL knows, and the order is kept because it states a
  // preference.
  EXPECT_EQ(s.value().tls.curve_preferences, (std::vector<std::string>{"P-384", "X25519"}));
  // The headers come out in a different order from the one in the file, so callers must not count
  // on the written order.
  EXPECT_EQ(s.value().headers, (std::vector<std::pair<std::string, std::string>>{
                                   {"Content-Security-Policy", "default-src 'none'"},
                                   {"X-Content-Type-Options", "nosniff"}}));
}

TEST(Load, RefusesWhatItCannotRead) {
  testsupport::TempDir dir;
  Result<WebSettings> missing = Load(dir / "absent.yml");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("absent.yml"), std::string::npos);
  // This device never reaches an end of file, so it has to be refused by its type and not by
  // reading it.
  Result<WebSettings> device = Load("/dev/zero");
  ASSERT_FALSE(device.ok());
  EXPECT_NE(device.error().message().find("not a regular file"), std::string::npos);
  // One byte past the limit is the smallest size that must be refused.
  Result<WebSettings> huge = Load(dir.Write("huge.yml", std::string(kMaxFileBytes + 1, '#')));
  ASSERT_FALSE(huge.ok());
  EXPECT_NE(huge.error().message().find("larger than"), std::string::npos);
}

// Returns the whole header value for the few pairs listed. A pair that is not listed gives an
// empty string, which the authenticator treats as no header at all, so a new test needs its own
// line here.
std::string Basic(std::string_view user_password) {
  // Base64 by hand would be a second encoder; these are fixed values.
  if (user_password == "prom:secret") return "Basic cHJvbTpzZWNyZXQ=";
  if (user_password == "prom:wrong") return "Basic cHJvbTp3cm9uZw==";
  if (user_password == "nobody:secret") return "Basic bm9ib2R5OnNlY3JldA==";
  // The NUL is spelled as a backslash and a 0 in this key, because a view made from a literal
  // would end at a real NUL.
  if (user_password == "prom:secret\\0x") return "Basic cHJvbTpzZWNyZXQAeA==";
  return "";
}

TEST(Authenticator, Verdicts) {
  BcryptSlot slot;
  // The slot is shared with the authenticator, not private to it, so it is declared first and
  // outlives it.
  Authenticator auth({{"prom", std::string(kSecretHash)}, {"other", std::string(kOtherHash)}},
                     slot);
  struct {
    std::string header;
    Verdict want;
  } cases[] = {
      {Basic("prom:secret"), Verdict::kAllowed},
      {"basic cHJvbTpzZWNyZXQ=", Verdict::kAllowed},
      {Basic("prom:wrong"), Verdict::kDenied},
      {Basic("nobody:secret"), Verdict::kDenied},
      {Basic("prom:secret\\0x"), Verdict::kDenied},  // a NUL would cut the password
      {"", Verdict::kDenied},
      {"Bearer cHJvbTpzZWNyZXQ=", Verdict::kDenied},
      {"Basic cHJvbTpzZWNyZXQ", Verdict::kDenied},  // not whole base64
      {"Basic !!!!", Verdict::kDenied},
      {"Basic " + std::string(kMaxAuthorizationBytes, 'A'), Verdict::kDenied},
  };
  // One authenticator answers all the rows in order, so a success remembered from the first row
  // must not let a later wrong one through. The scheme matches in any case, as the "basic" row
  // shows. The row of A's is over the limit by the length of "Basic ".
  for (const auto& c : cases) EXPECT_EQ(auth.Check(c.header), c.want) << c.header;
  // With no users configured there is nothing to check, and a request without a header is allowed.
  EXPECT_EQ(Authenticator({}, slot).Check(""), Verdict::kAllowed);
}

// A remembered client is answered while the bcrypt slot is taken; others
// wait for it and are told "busy" when it does not come.
TEST(Authenticator, RememberedClientNeverWaitsForTheSlot) {
  BcryptSlot slot;
  Authenticator auth({{"prom", std::string(kSecretHash)}}, slot);
  // This has to come before the slot is taken: it is the successful check that makes the client
  // remembered.
  ASSERT_EQ(auth.Check(Basic("prom:secret")), Verdict::kAllowed);
  // The test now holds the slot itself, so a check that needs bcrypt cannot go ahead.
  ASSERT_TRUE(slot.Acquire());
  EXPECT_EQ(auth.Check(Basic("prom:secret")), Verdict::kAllowed);
  EXPECT_EQ(auth.Check(Basic("prom:wrong")), Verdict::kBusy);
  EXPECT_EQ(auth.Check(Basic("nobody:secret")), Verdict::kBusy);  // unknown users pay too
  slot.Release();
  // With the slot free again the same header gets a real answer, so "busy" was not kept as its
  // verdict.
  EXPECT_EQ(auth.Check(Basic("prom:wrong")), Verdict::kDenied);
}

// A scraper's first connections arrive together: they queue for the slot,
// and the first one's bcrypt answers them all.
TEST(Authenticator, ChecksQueuedWithTheSameCredentialsShareOneBcrypt) {
  BcryptSlot slot;
  Authenticator auth({{"prom", std::string(kSecretHash)}}, slot);
  // Taken before the threads start, so none of them can finish its bcrypt early.
  ASSERT_TRUE(slot.Acquire());
  std::vector<Verdict> verdicts(4, Verdict::kDenied);
  std::vector<std::thread> checks;
  // Each thread writes to its own element through a reference. The vector must not be resized
  // while they run, and it is read only after the joins.
  for (Verdict& v : verdicts) {
    checks.emplace_back([&auth, &v] { v = auth.Check(Basic("prom:secret")); });
  }
  // The result does not depend on this wait: a thread that comes late finds the client already
  // remembered and runs no bcrypt either.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // in line, most likely
  slot.Release();
  for (auto& t : checks) t.join();
  EXPECT_EQ(verdicts, std::vector<Verdict>(4, Verdict::kAllowed));
  // Four checks and one bcrypt: the three that waited must look again at what is remembered once
  // their turn comes.
  EXPECT_EQ(auth.Bcrypts(), 1);
  EXPECT_EQ(auth.Check(Basic("prom:wrong")), Verdict::kDenied);
  // A different password is not covered by what is remembered and costs a second run.
  EXPECT_EQ(auth.Bcrypts(), 2);
}

TEST(BcryptSlot, FirstComeFirstServedAndBounded) {
  BcryptSlot slot;
  ASSERT_TRUE(slot.Acquire());
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    // The index is captured by value because the loop changes it while the thread runs.
    waiters.emplace_back([&, i] {
      // Acquire can give up. That thread then leaves no entry, and the comparison of the order
      // fails.
      if (!slot.Acquire()) return;
      {
        std::lock_guard lk(mu);
        // Recorded while the slot is still held, so the list follows the order in which the slot
        // was granted and not the order in which threads happened to run afterwards.
        order.push_back(i);
      }
      slot.Release();
    });
    // Each is in line before the next comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Starts the chain: each waiter passes the slot on when it releases it.
  slot.Release();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// Certificates made by the openssl tool, as an operator would.
class GuardTest : public ::testing::Test {
 protected:
  // Makes a self-signed certificate and its EC key as name.crt and name.key. The slash binds
  // tighter than the plus, so the paths are joined before the command is put together. The command
  // goes through the shell unquoted, so names must be plain words. A failed assertion leaves only
  // this helper, not the test that called it.
  void MakeCert(const std::string& name, const std::string& cn) {
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=" +
        cn + " -keyout " + dir_ / (name + ".key") + " -out " + dir_ / (name + ".crt") +
        " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // Writes to the same web.yml at each call, so a later call replaces the configuration of an
  // earlier one. It returns the path to load.
  std::string WriteConfig(const std::string& cert, const std::string& key) {
    return dir_.Write("web.yml", "tls_server_config:\n  cert_file: " + dir_ / cert +
                                     "\n  key_file: " + dir_ / key + "\n");
  }
  // Copies to a temporary name in the same directory and then renames it, so the target changes in
  // one step and a reader never finds a half-written file. The source stays in place for later
  // use.
  void Replace(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(dir_ / from, dir_ / "tmp",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(dir_ / "tmp", dir_ / to);
  }
  testsupport::TempDir dir_;
};

TEST_F(GuardTest, StartRefusesBrokenFiles) {
  MakeCert("a", "a.test");
  MakeCert("b", "b.test");
  const struct {
    std::string cert, key, want;
  } cases[] = {
      {"a.crt", "b.key", "key_file: does not match the certificate"},
      {"a.key", "a.key", "cert_file: expected PEM certificates"},
      {"absent.crt", "a.key", "tls_server_config.cert_file: open"},
      {"a.crt", "a.crt", "key_file: expected an unencrypted PEM private key"},
  };
  // The rows break the pair in different ways: two sound files that do not belong together, a key
  // where a certificate is due, a file that is absent, and a certificate where a key is due.
  for (const auto& [cert, key, want] : cases) {
    const std::string path = WriteConfig(cert, key);
    Result<std::shared_ptr<Guard>> g = Guard::Load(path, {});
    ASSERT_FALSE(g.ok()) << want;
    EXPECT_NE(g.error().message().find("web config file " + path + ": "), std::string::npos);
    EXPECT_NE(g.error().message().find(want), std::string::npos) << g.error().message();
    // Two of the rows read a private key file as one of their inputs, and the message must not
    // quote what was in it.
    EXPECT_EQ(g.error().message().find("PRIVATE KEY"), std::string::npos);
  }
  // These settings skip Parse and go straight to MakeTlsContext, which is therefore the one that
  // refuses the cipher suite.
  WebSettings s;
  s.tls.cert_file = dir_ / "a.crt";
  s.tls.key_file = dir_ / "a.key";
  s.tls.cipher_suites = {"TLS_RSA_WITH_RC4_128_SHA"};
  Result<TlsContext> ctx = MakeTlsContext(s.tls, "w.yml");
  ASSERT_FALSE(ctx.ok());
  EXPECT_NE(ctx.error().message().find("cipher_suites: \"TLS_RSA_WITH_RC4_128_SHA\""),
            std::string::npos);
  // The certificate holds an EC key, so an ECDSA suite fits it. Nothing else changes, which shows
  // that the suite alone caused the refusal.
  s.tls.cipher_suites = {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"};
  EXPECT_TRUE(MakeTlsContext(s.tls, "w.yml").ok());
}

// A rename over the certificate is taken up; a broken change keeps the last
// good context and is told once; mending it is taken up again.
TEST_F(GuardTest, ReloadsOnChangeAndKeepsTheLastGood) {
  MakeCert("a", "a.test");
  MakeCert("b", "b.test");
  Replace("a.crt", "cur.crt");
  Replace("a.key", "cur.key");
  // The callback below uses the mutex and the lines by reference, so both are declared before the
  // guard and outlive it.
  std::mutex mu;
  std::vector<std::string> lines;
  Result<std::shared_ptr<Guard>> loaded =
      Guard::Load(WriteConfig("cur.crt", "cur.key"), [&](std::string_view l) {
        std::lock_guard lk(mu);
        lines.emplace_back(l);
      });
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  Guard& g = *loaded.value();
  const auto first = g.TlsContext();
  EXPECT_EQ(g.TlsContext(), first);  // nothing changed: the same context

  // Waits a little longer than kRecheck, so that a changed file is due to be noticed at the next
  // look.
  const auto settle = [] { std::this_thread::sleep_for(kRecheck + std::chrono::milliseconds(50)); };
  // The configuration now pairs b's certificate with a's key, the state an operator passes through
  // when replacing the two files one after the other.
  Replace("b.crt", "cur.crt");  // the key does not match it yet
  settle();
  EXPECT_EQ(g.TlsContext(), first);
  // A second round over the same broken pair: the context must stay, and the count of lines below
  // shows that the complaint is not repeated.
  settle();
  EXPECT_EQ(g.TlsContext(), first);
  {
    // Held only in this block. The callback takes the same mutex, so keeping it would block the
    // report of the next reload.
    std::lock_guard lk(mu);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("keeping the last good configuration"), std::string::npos);
    EXPECT_NE(lines[0].find("does not match"), std::string::npos);
  }
  // Completes the pair, since b's certificate is already in place.
  Replace("b.key", "cur.key");
  settle();
  const auto second = g.TlsContext();
  EXPECT_NE(second, first);
  std::lock_guard lk(mu);
  // Two lines in all: one for the broken pair and one for the recovery.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("loaded the changed configuration"), std::string::npos);
}

}  // namespace
}  // namespace platform::webconfig
