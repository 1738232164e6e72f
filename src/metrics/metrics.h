// The descriptor holder shared by the system's collectors.
#pragma once

#include <memory>

#include "platform/prom/prom.h"

namespace mailgauge::metrics {

// Built once, read-only afterwards.
struct baseMetrics {
  std::shared_ptr<const platform::prom::Desc> desc;

  const std::shared_ptr<const platform::prom::Desc>& Desc() const { return desc; }
};

}  // namespace mailgauge::metrics
