// The exposition formats the encoder writes and negotiation chooses between.
#pragma once

namespace platform::prom {

enum class Format { kText, kProtoDelimited, kProtoText, kProtoCompactText };

}  // namespace platform::prom
