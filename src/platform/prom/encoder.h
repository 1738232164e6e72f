// Writes metric families in a negotiated exposition format: the text format
// 0.0.4, or io.prometheus.client.MetricFamily messages (length-delimited
// binary, multi-line text, or one line each).
//
//   Encoder encoder(Format::kProtoDelimited);
//   std::string body;
//   for (const MetricFamily& f : families) {
//     if (platform::Error err = encoder.Append(body, f)) break;
//   }
//
// Keeps one protocol-buffer message whose memory is reused from family to
// family. Not thread-safe: one encoder per reply.
#pragma once

#include <memory>
#include <string>

#include "platform/error/error.h"
#include "platform/prom/format.h"
#include "platform/prom/prom.h"

namespace platform::prom {

class Encoder {
 public:
  explicit Encoder(Format format);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Appends one family to `out`; on failure `out` holds only whole families.
  platform::Error Append(std::string& out, const MetricFamily& family);

 private:
  struct Proto;
  Format format_;
  std::unique_ptr<Proto> proto_;  // set for the protocol-buffer formats
};

}  // namespace platform::prom
