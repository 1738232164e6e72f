// One handler per Postfix daemon: each reads a message text (after any
// severity prefix) and fills the event's kind and fields, or leaves it
// kUnrecognised. Pure functions.
#pragma once

#include <string_view>

#include "maillog/parser.h"

namespace mailgauge::maillog::handlers {

using Handler = void (*)(std::string_view text, Event& e);

// The handler of a daemon ("smtpd", "qmgr", ...), or nullptr.
Handler ForDaemon(std::string_view daemon);

// The SMTP server's SASL failure report, which comes as a warning; `client`
// gets the address it names.
bool IsSaslFailure(std::string_view text, std::string_view* client = nullptr);

// A delivery agent's "to=<...>, relay=..., status=..." record, from any daemon.
void Delivery(std::string_view text, Event& e);

}  // namespace mailgauge::maillog::handlers
