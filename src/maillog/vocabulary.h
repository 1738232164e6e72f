// The closed vocabularies of the mail-log labels: every value a label can
// take is Postfix's own word or a registered code, never text from a line.
//
//   RegisteredDsn("5.1.1");    // "5.1.1"
//   RegisteredDsn("5.123.4");  // "5.x.x": not registered, folded into its class
//   IsStatus("sent");          // true
//
// Pure functions over constant tables; thread-safe.
#pragma once

#include <span>
#include <string_view>

namespace mailgauge::maillog {

// A delivery status Postfix writes after "status=".
bool IsStatus(std::string_view word);
// Every such status.
std::span<const std::string_view> Statuses();
// An SMTP stage smtpd names in a reject record ("RCPT", "END-OF-MESSAGE").
bool IsStage(std::string_view word);
std::span<const std::string_view> RejectStages();
// A TLS protocol OpenSSL names in a session record ("TLSv1.3").
bool IsTlsProtocol(std::string_view word);
std::span<const std::string_view> TlsProtocols();
// The levels smtp names an outbound TLS session by ("Verified").
std::span<const std::string_view> TlsLevels();
// The header, body and milter actions cleanup logs ("reject", "prepend").
std::span<const std::string_view> CleanupActions();
// postscreen's verdicts, which start its lines ("PASS NEW", "PREGREET").
std::span<const std::string_view> PostscreenVerdicts();

// `dsn` (already "C.S.D" with class 2, 4 or 5) when its subject and detail
// are in the IANA registry of enhanced status codes (RFC 3463 and later),
// else "C.x.x" for its class. A remote server's reply can carry any code;
// only registered ones become label values.
std::string_view RegisteredDsn(std::string_view dsn);

}  // namespace mailgauge::maillog
