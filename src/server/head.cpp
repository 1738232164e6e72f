#include "server/head.h"

namespace mailgauge::server {

void favicon::ServeHTTP(platform::http::ResponseWriter& w,
                        const platform::http::Request& /*r*/) const {
  w.Header().Set("Content-Type", "image/x-icon");
  (void)w.Write(body);  // a client that went away needs no answer
}

}  // namespace mailgauge::server
